// Media services end to end: the test phone plays an H.264 clip and PCM audio to the head
// unit and takes its microphone, over TCP on loopback with TLS on both sides.
//
// data/testpattern-1080p.h264 is two seconds of test pattern, made with
//   ffmpeg -f lavfi -i testsrc=size=1920x1080:rate=30:duration=2 -c:v libx264
//     -profile:v baseline -pix_fmt yuv420p -g 30 -crf 20 -x264-params slices=1:threads=1
//     -bsf:v filter_units=remove_types=6 -f h264 testpattern-1080p.h264
// Its two IDR pictures are longer than one frame, so they travel fragmented.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioSource.h"
#include "E2eHarness.h"
#include "H264AccessUnits.h"
#include "IAudioSourceCallbacks.h"
#include "MediaSinkScenario.h"
#include "MessageRouter.h"
#include "MicrophoneScenario.h"
#include "MonotonicClock.h"
#include "TestHeadUnit.h"
#include "TestPhone.h"
#include "VeskReceiver.h"
#include "VideoSink.h"
#include "VideoSinkCallbackDoubles.h"
#include "media.pb.h"
#include "protos.pb.h"

namespace {

// The video host: keeps a copy of every frame (for the comparison only) and acknowledges
// it with the monotonic time, as the integration layer does once its listener returns.
class CapturingVideoCallbacks : public NullVideoSinkCallbacks {
public:
    explicit CapturingVideoCallbacks(VideoSink* sink) : mSink(sink) {}

    void dataAvailableCallback(int sessionId, uint64_t, const std::shared_ptr<IoBuffer>&,
                               unsigned char* data, unsigned int length) override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mFrames.emplace_back(reinterpret_cast<char*>(data), length);
            mSessions.push_back(sessionId);
        }
        mSink->ackFrames(sessionId, std::vector<uint64_t>{static_cast<uint64_t>(
                                        VeskUtil::MonotonicClock::GetCurrentMonoTimeNs())});
    }
    void dataAvailableCallback(int, uint64_t, unsigned char*, unsigned int) override {
        std::lock_guard<std::mutex> lock(mLock);
        ++mByteFormCalls;
    }
    int codecConfigCallback(unsigned char* data, unsigned int length) override {
        std::lock_guard<std::mutex> lock(mLock);
        mCodecConfig.assign(reinterpret_cast<char*>(data), length);
        return 0;
    }
    void playbackStartCallback(int sessionId) override {
        std::lock_guard<std::mutex> lock(mLock);
        mStarted.push_back(sessionId);
    }
    void playbackStopCallback(int sessionId) override {
        std::lock_guard<std::mutex> lock(mLock);
        mStopped.push_back(sessionId);
    }

    std::vector<std::string> frames() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mFrames;
    }
    std::vector<int> sessions() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mSessions;
    }
    std::string codecConfig() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCodecConfig;
    }
    std::vector<int> started() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mStarted;
    }
    std::vector<int> stopped() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mStopped;
    }
    int byteFormCalls() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mByteFormCalls;
    }

private:
    VideoSink* const mSink;            // Unowned; acknowledges frames.
    mutable std::mutex mLock;          // Guards the records (reader thread writes).
    std::vector<std::string> mFrames;  // Copies of the frames, in arrival order.
    std::vector<int> mSessions;        // Session id of each frame.
    std::string mCodecConfig;          // Last codec configuration.
    std::vector<int> mStarted;         // playbackStartCallback ids.
    std::vector<int> mStopped;         // playbackStopCallback ids.
    int mByteFormCalls = 0;            // The byte form must not be reached.
};

// The microphone host: on open, a reader thread sends 320-byte blocks, one per credit;
// the phone's window gives the first credits, each acknowledged block one more.
class PacedMicrophone : public IAudioSourceCallbacks {
public:
    explicit PacedMicrophone(AudioSource* source) : mSource(source) {}
    ~PacedMicrophone() override { close(); }

    int microphoneRequestCallback(bool open, bool, bool, int maxUnacked) override {
        if (!open) {
            close();
            return 0;
        }
        std::lock_guard<std::mutex> lock(mLock);
        if (mOpen) return 0;
        mOpen = true;
        // The phone's window, bounded here as the adapter bounds it.
        mCredits = maxUnacked < 0 ? 0 : (maxUnacked > 64 ? 64 : maxUnacked);
        mThread = std::thread([this] { readLoop(); });
        return 0;
    }
    void ackCallback(int sessionId, unsigned int count) override {
        std::lock_guard<std::mutex> lock(mLock);
        if (sessionId != 0 || !mOpen) return;
        mCredits += count > 64 ? 64 : static_cast<int>(count);
        mWake.notify_all();
    }

    int sent() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mSent;
    }
    bool open() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mOpen;
    }

    // Bytes of block `n`.
    static void fill(IoBuffer* block, int n) {
        for (unsigned int i = 0; i < block->size(); ++i) {
            block->begin()[i] = static_cast<uint8_t>(n + i);
        }
    }

private:
    void close() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mOpen = false;
            mWake.notify_all();
            thread.swap(mThread);
        }
        if (thread.joinable()) thread.join();
    }
    void readLoop() {
        auto block = std::make_shared<IoBuffer>(320);
        for (;;) {
            int n;
            {
                std::unique_lock<std::mutex> lock(mLock);
                // Gives up after a long silence, so it never outlives a link that died.
                if (!mWake.wait_for(lock, std::chrono::seconds(5),
                                    [this] { return !mOpen || mCredits > 0; }) ||
                    !mOpen) {
                    return;
                }
                --mCredits;
                n = mSent++;
            }
            fill(block.get(), n);
            mSource->send(
                static_cast<uint64_t>(VeskUtil::MonotonicClock::GetCurrentMonoTimeNs() / 1000),
                block);
        }
    }

    AudioSource* const mSource;     // Unowned; outlives the open microphone.
    mutable std::mutex mLock;       // Guards everything below.
    std::condition_variable mWake;  // Credits arrived or the microphone closed.
    bool mOpen = false;             // Between an open and a close request.
    int mCredits = 0;               // Blocks that may still be sent.
    int mSent = 0;                  // Blocks handed to the source.
    std::thread mThread;            // Microphone reader while open.
};

template <typename T>
T* findEndpoint(VeskReceiver& receiver) {
    for (int id = 1; id < 255; ++id) {
        if (T* e = dynamic_cast<T*>(receiver.router().endpoint(static_cast<uint8_t>(id)))) return e;
    }
    return nullptr;
}

TEST(MediaEndToEndTest, VideoAudioAndMicrophoneOverTcp) {
    testphone::H264AccessUnits clip;
    ASSERT_TRUE(testphone::splitH264AccessUnits(readTestClip(), &clip));
    ASSERT_EQ(60u, clip.accessUnits.size());
    ASSERT_FALSE(clip.codecConfig.empty());

    std::shared_ptr<CapturingVideoCallbacks> video;
    std::shared_ptr<PacedMicrophone> microphone;

    TestHeadUnitConfig huConfig = e2eHeadUnitConfig();
    huConfig.onReceiverBuilt = [&](VeskReceiver& receiver) {
        VideoSink* sink = findEndpoint<VideoSink>(receiver);
        AudioSource* source = findEndpoint<AudioSource>(receiver);
        ASSERT_NE(nullptr, sink);
        ASSERT_NE(nullptr, source);
        video = std::make_shared<CapturingVideoCallbacks>(sink);
        sink->setCallbacks(video);
        microphone = std::make_shared<PacedMicrophone>(source);
        source->setCallbacks(microphone);
    };
    MediaPhone phone = mediaPhone(clip);
    testphone::TestPhoneConfig phoneConfig = e2ePhoneConfig();
    phoneConfig.pingCount = 1;
    const E2eRun run = runE2eSession(phoneConfig, huConfig, nullptr, kPhoneGrace, phone.handlers());
    const TestHeadUnitOutcome& outcome = run.headUnit;
    const testphone::TestPhoneResult& result = run.phone;
    SCOPED_TRACE(describe(run));
    EXPECT_EQ(testphone::SessionEnd::ByeByeCompleted, result.end) << result.endDetail;
    EXPECT_EQ(0, result.unexpectedReplies);
    EXPECT_EQ(0, result.internalErrorReplies);
    EXPECT_TRUE(outcome.unrecoverableErrors.empty());
    ASSERT_TRUE(video);
    ASSERT_TRUE(microphone);

    // The phone: every picture, block and microphone block went through its window.
    ASSERT_NO_FATAL_FAILURE(expectMediaPhoneServed(phone));

    // Video: READY with the one H.264 configuration, focus, every access unit in order and
    // byte-identical.
    const std::vector<testphone::MediaStreamRecord> streams = phone.media->streams();
    const testphone::MediaStreamRecord& v = streams[0];
    EXPECT_EQ(std::vector<uint32_t>{0}, v.configurationIndices);
    EXPECT_EQ(1, v.focusNotifications);
    EXPECT_EQ(vesk::VIDEO_FOCUS_PROJECTED, v.lastFocus);
    EXPECT_TRUE(v.lastFocusUnsolicited);
    EXPECT_EQ(clip.codecConfig, video->codecConfig());
    std::vector<std::string> frames = video->frames();
    ASSERT_EQ(clip.accessUnits.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i] == clip.accessUnits[i]) << "access unit " << i;
    }
    EXPECT_EQ(std::vector<int>(60, v.sessionId), video->sessions());
    EXPECT_EQ(std::vector<int>{v.sessionId}, video->started());
    EXPECT_EQ(std::vector<int>{v.sessionId}, video->stopped());
    EXPECT_EQ(0, video->byteFormCalls());

    // Audio: a media and a guidance stream, both READY.
    std::vector<int> audioTypes;
    for (size_t i = 1; i < streams.size(); ++i) {
        const testphone::MediaStreamRecord& a = streams[i];
        SCOPED_TRACE(a.streamType);
        audioTypes.push_back(a.streamType);
        EXPECT_FALSE(a.video);
        EXPECT_EQ(vesk::Config::STATUS_READY, a.configStatus);
    }
    EXPECT_EQ((std::vector<int>{vesk::AUDIO_STREAM_MEDIA, vesk::AUDIO_STREAM_GUIDANCE}),
              audioTypes);
    EXPECT_EQ(25u, run.count("audio media: audio block of 1920 bytes"));
    EXPECT_EQ(25u, run.count("audio guidance: audio block of 1920 bytes"));
    EXPECT_EQ(0u, run.count("audio system: audio block"));

    // Microphone: opened with session 0 and closed, both with status 0, in time order.
    const testphone::MicrophoneRecord m = phone.microphone->record();
    EXPECT_EQ(0, m.openStatus);
    EXPECT_TRUE(m.openHadSessionId);
    for (size_t i = 1; i < m.timestamps.size(); ++i)
        EXPECT_LE(m.timestamps[i - 1], m.timestamps[i]);
    // Acknowledgements still waiting at the close are not sent.
    EXPECT_LE(m.acked, 11);
    EXPECT_EQ(0, m.closeStatus);
    IoBuffer first(320);
    PacedMicrophone::fill(&first, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first.data), 320), m.firstBlock);
    // The head unit sent no more than the window plus the acknowledged blocks; the close
    // stops its reader.
    EXPECT_LE(microphone->sent(), phone.microphoneConfig.maxUnacked + m.acked);
    EXPECT_EQ(microphone->sent(), m.received + m.receivedAfterClose);
    EXPECT_FALSE(microphone->open());
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Hex.h"
#include "LinuxAudioSink.h"
#include "LogCapture.h"
#include "MiravoConfigImpl.h"
#include "ReceiverHarness.h"
#include "RecordingListeners.h"
#include "SchemaCases.h"
#include "media.pb.h"
#include "protos.pb.h"

using libmiravo::IUnderflowClock;
using libmiravo::LinuxAudioSink;
using libmiravo::MiravoConfigImpl;

namespace {

const uint8_t kService = 3;
const uint8_t kChannel = 4;

// Simulated time for the underflow watch: a tick passes only when the test calls tick().
class SteppedClock : public IUnderflowClock {
public:
    // The duration is ignored: the sleep lasts until tick() releases it or wake() cuts it short.
    void sleepMs(unsigned int) override {
        std::unique_lock<std::mutex> hold(mLock);
        ++mParked;
        mChanged.notify_all();
        // mWoken is remembered, so a wake() that arrives just before the sleep makes it return at
        // once instead of being lost.
        mChanged.wait(hold, [this] { return mReleases > 0 || mWoken; });
        if (mReleases > 0) --mReleases;
        mWoken = false;
        --mParked;
        mChanged.notify_all();
    }
    void wake() override {
        std::lock_guard<std::mutex> hold(mLock);
        mWoken = true;
        mChanged.notify_all();
    }
    void watchEnded() override {
        std::lock_guard<std::mutex> hold(mLock);
        ++mEnded;
        mChanged.notify_all();
    }

    // Lets one tick pass for the sleeping watch, then waits until it sleeps again or ended;
    // false when no watch was asleep.
    bool tick() {
        std::unique_lock<std::mutex> hold(mLock);
        if (!mChanged.wait_for(hold, kLimit, [this] { return mParked > 0; })) return false;
        // Taken before the release, under the same lock, so an end caused by this very tick is
        // recognised.
        const int ended = mEnded;
        ++mReleases;
        mChanged.notify_all();
        return mChanged.wait_for(hold, kLimit,
                                 [&] { return (mParked > 0 && mReleases == 0) || mEnded > ended; });
    }
    bool asleep() {
        std::lock_guard<std::mutex> hold(mLock);
        return mParked > 0;
    }
    int ended() {
        std::lock_guard<std::mutex> hold(mLock);
        return mEnded;
    }

private:
    // Real time, and only a limit against hanging; a tick normally returns as soon as the watch
    // has reacted.
    static constexpr std::chrono::seconds kLimit{10};
    std::mutex mLock;                  // Guards the counters.
    std::condition_variable mChanged;  // Signalled for every change.
    int mParked = 0;                   // Watches inside sleepMs.
    int mReleases = 0;                 // Ticks given and not yet taken.
    bool mWoken = false;               // wake() since the last sleep ended.
    int mEnded = 0;                    // Watch runs that ended.
};

class LinuxAudioSinkTest : public ::testing::Test {
protected:
    void build(int codec, int streamType, bool withListener = true) {
        sink = libmiravo::makeLinuxAudioSink(h.receiver, kService, codec, streamType, 48000, 2,
                                             config, withListener ? &listener : nullptr, clock);
        ASSERT_TRUE(sink->init());
        ASSERT_EQ(0, h.open(kService, kChannel));
        vesk::Setup setup;
        setup.set_type(static_cast<vesk::MediaCodecType>(codec));
        ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_SETUP, hexOf(setup)));
    }
    void start(int session) {
        vesk::Start start;
        start.set_session_id(session);
        start.set_configuration_index(0);
        ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_START, hexOf(start)));
    }
    void stop() { ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_STOP, "")); }
    void frame() {
        ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_DATA,
                               "00 00 00 00 00 00 00 01 11 22 33 44"));
    }
    // Types of what the sink sent since the last call: "ack <session>", "underflow <session>".
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const std::string& hex : h.sent(kChannel)) {
            const std::string bytes = fromHex(hex);
            const int type = (static_cast<uint8_t>(bytes[0]) << 8) | static_cast<uint8_t>(bytes[1]);
            if (type == vesk::MEDIA_MESSAGE_ACK) {
                vesk::Ack ack;
                EXPECT_TRUE(ack.ParseFromString(bytes.substr(2)));
                EXPECT_EQ(1, ack.receive_timestamp_ns_size());
                out.push_back("ack " + std::to_string(ack.session_id()));
            } else if (type == vesk::MEDIA_MESSAGE_AUDIO_UNDERFLOW_NOTIFICATION) {
                vesk::AudioUnderflowNotification n;
                EXPECT_TRUE(n.ParseFromString(bytes.substr(2)));
                out.push_back("underflow " + std::to_string(n.session_id()));
            }
        }
        return out;
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(clock->tick()) << "tick " << i + 1;
    }
    void TearDown() override {
        if (sink && sink->endpoint() != nullptr) sink->shutdown();
    }

    MiravoConfigImpl config;  // Where the voice-session status is read.
    ReceiverHarness h;
    HostEventLog events;
    RecordingAudioOutputListener listener{&events};
    std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
    // Declared last and so destroyed first, while the listener and the receiver it was given still
    // exist.
    std::unique_ptr<LinuxAudioSink> sink;
};

TEST_F(LinuxAudioSinkTest, OneUnderflowAfterSixSilentTicksAndAFrameRestartsTheWatch) {
    build(vesk::MEDIA_CODEC_AUDIO_PCM, vesk::AUDIO_STREAM_MEDIA);
    start(11);
    frame();
    EXPECT_EQ(std::vector<std::string>{"ack 11"}, sent());
    // Six ticks make up the 300 ms, so five are 250 ms and still one short of the limit.
    ticks(5);
    EXPECT_TRUE(sent().empty());
    ticks(1);  // 300 ms without a frame.
    EXPECT_EQ(std::vector<std::string>{"underflow 11"}, sent());
    EXPECT_EQ(1, clock->ended());  // The watch ended on its own after the notification.
    EXPECT_FALSE(clock->asleep());

    // The next frame starts a new watch; a frame on the way resets its count.
    frame();
    ticks(3);
    // Puts the count back to 0 after three ticks. Without that, the sixth silent tick would fall
    // within the next five and the underflow would come too early.
    frame();
    ticks(5);
    EXPECT_EQ((std::vector<std::string>{"ack 11", "ack 11"}), sent());
    ticks(1);
    EXPECT_EQ(std::vector<std::string>{"underflow 11"}, sent());
    EXPECT_EQ(2, clock->ended());
}

TEST_F(LinuxAudioSinkTest, StopAndShutdownEndTheWatchWithoutANotification) {
    build(vesk::MEDIA_CODEC_AUDIO_PCM, vesk::AUDIO_STREAM_MEDIA);
    start(2);
    frame();
    ticks(5);
    stop();  // Ends the sleeping watch before its sixth tick.
    // Read without waiting, so stop() may return only after the watch has ended; a watch still
    // finishing would make this fail now and then.
    EXPECT_EQ(1, clock->ended());
    EXPECT_FALSE(clock->asleep());
    EXPECT_EQ(std::vector<std::string>{"ack 2"}, sent());
    EXPECT_EQ(1u, events.count("audio stop 2 0 48000 2 16 0"));

    start(3);
    frame();
    ticks(2);
    sink->shutdown();  // During the session: the host hears the stop.
    EXPECT_EQ(2, clock->ended());
    EXPECT_EQ(std::vector<std::string>{"ack 3"}, sent());
    // The log keeps the first session's stop, so 2 means exactly one more from the shutdown.
    EXPECT_EQ(2u, events.count("audio stop 2 0 48000 2 16 0"));
}

// The watch looks at the session when it sends, not when it began: a new start during the
// watch names the new session; a stop or a shutdown during the sixth tick sends nothing.
TEST_F(LinuxAudioSinkTest, TheUnderflowIsForTheSessionCurrentAtTheSixthTick) {
    build(vesk::MEDIA_CODEC_AUDIO_PCM, vesk::AUDIO_STREAM_MEDIA);
    start(21);
    frame();
    ticks(3);
    start(22);  // No stop in between: the running watch goes on, its count reset.
    ticks(5);
    EXPECT_EQ(std::vector<std::string>{"ack 21"}, sent());
    ticks(1);
    EXPECT_EQ(std::vector<std::string>{"underflow 22"}, sent());
    EXPECT_EQ(1, clock->ended());

    frame();
    ticks(5);
    ASSERT_TRUE(clock->asleep());  // In the sixth tick.
    sink->shutdown();
    EXPECT_EQ(2, clock->ended());
    EXPECT_EQ(std::vector<std::string>{"ack 22"}, sent());
}

TEST_F(LinuxAudioSinkTest, ShutdownAfterAStopTellsTheHostNothingMore) {
    build(vesk::MEDIA_CODEC_AUDIO_PCM, vesk::AUDIO_STREAM_MEDIA);
    start(4);
    stop();
    sink->shutdown();
    // The whole list is compared: the shutdown must not add a second stop once the session is
    // over.
    EXPECT_EQ(
        (std::vector<std::string>{"audio start 2 0 48000 2 16 0", "audio stop 2 0 48000 2 16 0"}),
        events.events());
}

TEST_F(LinuxAudioSinkTest, GuidanceIsTheVoiceStreamWhileAVoiceSessionRuns) {
    build(vesk::MEDIA_CODEC_AUDIO_PCM, vesk::AUDIO_STREAM_GUIDANCE);
    config.setVoiceSessionStatus(vesk::VOICE_SESSION_START);
    start(1);
    frame();
    stop();
    config.setVoiceSessionStatus(vesk::VOICE_SESSION_END);
    start(2);
    stop();
    EXPECT_EQ((std::vector<std::string>{
                  "audio start 4 0 48000 2 16 0", "audio data 4 4", "audio stop 4 0 48000 2 16 0",
                  "audio start 0 0 48000 2 16 0", "audio stop 0 0 48000 2 16 0"}),
              events.events());
}

TEST_F(LinuxAudioSinkTest, StreamAndCodecIndexes) {
    struct Case {
        int codec;
        int streamType;
        bool ok;
        const char* record;
    };
    const Case cases[] = {
        {vesk::MEDIA_CODEC_AUDIO_PCM, vesk::AUDIO_STREAM_GUIDANCE, true, "0 0 16000 1 16 0"},
        {vesk::MEDIA_CODEC_AUDIO_PCM, vesk::AUDIO_STREAM_SYSTEM_AUDIO, true, "1 0 16000 1 16 0"},
        {vesk::MEDIA_CODEC_AUDIO_AAC_LC_ADTS, vesk::AUDIO_STREAM_MEDIA, true, "2 2 16000 1 16 0"},
        {vesk::MEDIA_CODEC_AUDIO_PCM, vesk::AUDIO_STREAM_TELEPHONY, true, "3 0 16000 1 16 0"},
        // AAC-LC without ADTS framing: described, but not offered.
        {vesk::MEDIA_CODEC_AUDIO_AAC_LC, vesk::AUDIO_STREAM_MEDIA, false, "2 1 16000 1 16 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        ReceiverHarness harness;
        LogCapture log;
        auto adapter = libmiravo::makeLinuxAudioSink(harness.receiver, kService, c.codec,
                                                     c.streamType, 16000, 1, config, &listener);
        EXPECT_EQ(c.ok, adapter->init());
        EXPECT_EQ(c.record, describeAudio(adapter->streamInfo()));
        EXPECT_EQ(c.ok ? 0u : 1u, log.count("Unknown codec type."));
        EXPECT_EQ(c.ok, harness.receiver->router().endpoint(kService) != nullptr);
        adapter->shutdown();
    }
}

// A null listener removes only the host's side: the phone still gets its ack, and the watch still
// reports the underflow after the sixth tick.
TEST_F(LinuxAudioSinkTest, WithoutAListenerFramesAreAcknowledgedAndWatched) {
    build(vesk::MEDIA_CODEC_AUDIO_PCM, vesk::AUDIO_STREAM_SYSTEM_AUDIO, false);
    start(6);
    frame();
    ticks(6);
    EXPECT_EQ((std::vector<std::string>{"ack 6", "underflow 6"}), sent());
}

}  // namespace

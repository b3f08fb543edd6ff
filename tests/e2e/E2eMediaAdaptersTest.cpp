// The media adapters end to end: the test phone plays the H.264 clip and PCM on two audio
// streams to the integration layer's video, audio output and microphone adapters, over TCP
// on loopback with TLS on both sides; recording host listeners receive what the phone sent.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "H264AccessUnits.h"
#include "LinuxAudioSink.h"
#include "LinuxAudioSource.h"
#include "LinuxVideoSink.h"
#include "MediaSinkScenario.h"
#include "MicrophoneScenario.h"
#include "MiravoConfigImpl.h"
#include "MiravoSettings.h"
#include "RecordingListeners.h"
#include "TestHeadUnit.h"
#include "TestPhone.h"
#include "VeskReceiver.h"
#include "media.pb.h"
#include "protos.pb.h"

namespace {

// The adapters of one connection, as the receiver building makes them: video 1, PCM media 3,
// PCM guidance 4, microphone 5.
struct MediaAdapters {
    std::unique_ptr<libmiravo::LinuxVideoSink> video;
    std::unique_ptr<libmiravo::LinuxAudioSink> media;
    std::unique_ptr<libmiravo::LinuxAudioSink> guidance;
    std::unique_ptr<libmiravo::LinuxAudioSource> microphone;
    bool initialised = false;

    void shutdown() {
        video->shutdown();
        media->shutdown();
        guidance->shutdown();
        microphone->shutdown();
    }
};

TEST(E2eMediaAdaptersTest, ClipAudioAndMicrophoneReachTheHostListeners) {
    testphone::H264AccessUnits clip;
    ASSERT_TRUE(testphone::splitH264AccessUnits(readTestClip(), &clip));
    ASSERT_EQ(60u, clip.accessUnits.size());

    HostEventLog events;
    RecordingSessionListener session(&events);
    RecordingVideoListener videoListener(&events);
    RecordingAudioOutputListener audioListener(&events);
    RecordingMicrophoneListener micListener(&events);
    std::atomic<int> micReads{0};
    micListener.read = [&](uint8_t* buffer, uint32_t length) {
        std::memset(buffer, ++micReads, length);
        return static_cast<int>(length);
    };
    std::atomic<int> connected{0};
    libmiravo::MiravoConfigImpl config;
    MediaAdapters adapters;

    TestHeadUnitConfig huConfig = e2eHeadUnitConfig();
    huConfig.buildEndpoints = [&](const std::shared_ptr<VeskReceiver>& receiver) {
        adapters.video.reset(new libmiravo::LinuxVideoSink(receiver, 1, libmiravo::MiravoSettings(),
                                                           config, &session, &videoListener,
                                                           [&] { ++connected; }));
        adapters.media = libmiravo::makeLinuxAudioSink(receiver, 3, vesk::MEDIA_CODEC_AUDIO_PCM,
                                                       vesk::AUDIO_STREAM_MEDIA, 48000, 2, config,
                                                       &audioListener);
        adapters.guidance = libmiravo::makeLinuxAudioSink(receiver, 4, vesk::MEDIA_CODEC_AUDIO_PCM,
                                                          vesk::AUDIO_STREAM_GUIDANCE, 16000, 1,
                                                          config, &audioListener);
        adapters.microphone.reset(
            new libmiravo::LinuxAudioSource(receiver, 5, &micListener, "", ""));
        adapters.initialised = adapters.video->init() && adapters.media->init() &&
                               adapters.guidance->init() && adapters.microphone->init();
        return [&] { adapters.shutdown(); };
    };
    MediaPhone phone = mediaPhone(clip);
    testphone::TestPhoneConfig phoneConfig = e2ePhoneConfig();
    phoneConfig.pingCount = 1;
    const E2eRun run = runE2eSession(phoneConfig, huConfig, nullptr, kPhoneGrace, phone.handlers());
    const TestHeadUnitOutcome& outcome = run.headUnit;
    const testphone::TestPhoneResult& result = run.phone;
    SCOPED_TRACE(describe(run));
    EXPECT_TRUE(adapters.initialised);
    EXPECT_EQ(4u, outcome.endpointsRegistered);
    EXPECT_EQ(testphone::SessionEnd::ByeByeCompleted, result.end) << result.endDetail;
    EXPECT_EQ(0, result.unexpectedReplies);
    EXPECT_EQ(0, result.internalErrorReplies);
    EXPECT_TRUE(outcome.unrecoverableErrors.empty());

    // The phone: every picture, block and microphone block went through its window.
    ASSERT_NO_FATAL_FAILURE(expectMediaPhoneServed(phone));

    // Video: the codec configuration, then every access unit in order and byte-identical;
    // Connected once.
    const testphone::MediaStreamRecord v = phone.media->streams()[0];
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), v.configurationIndices);
    const std::vector<std::string> data = videoListener.data();
    ASSERT_EQ(1 + clip.accessUnits.size(), data.size());
    EXPECT_TRUE(data[0] == clip.codecConfig);
    for (size_t i = 0; i < clip.accessUnits.size(); ++i) {
        EXPECT_TRUE(data[i + 1] == clip.accessUnits[i]) << "access unit " << i;
    }
    EXPECT_EQ(1, connected.load());
    EXPECT_EQ(1u, events.count("video start 0 1280x720 at 0,0 visible 1280x720"));

    // Audio: a media (index 2) and a guidance stream (index 0), every block handed over.
    EXPECT_EQ(25u, events.count("audio data 2 1920"));
    EXPECT_EQ(25u, events.count("audio data 0 1920"));
    EXPECT_EQ(1u, events.count("audio start 2 0 48000 2 16 0"));
    EXPECT_EQ(1u, events.count("audio start 0 0 16000 1 16 0"));

    // Microphone: session 0, 320-byte blocks of the host's bytes, paced by the window.
    const testphone::MicrophoneRecord m = phone.microphone->record();
    EXPECT_EQ(std::string(320, '\x01'), m.firstBlock);
    EXPECT_EQ(micReads.load(), m.received + m.receivedAfterClose);
    EXPECT_LE(micReads.load(), phone.microphoneConfig.maxUnacked + m.acked);
    EXPECT_EQ(1u, events.count("mic open 4 0 16000 1 16 0"));
    EXPECT_EQ(1u, events.count("mic close 4 0 16000 1 16 0"));
}

}  // namespace

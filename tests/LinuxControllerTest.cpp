// The control-channel adapter over a real receiver: what it answers the phone and what
// the host's session listener hears.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LinuxController.h"
#include "LogCapture.h"
#include "MiravoConfigImpl.h"
#include "PipeTransport.h"
#include "ReceiverHarness.h"
#include "RecordingListeners.h"
#include "UsbAccessoryCommunication.h"

using libmiravo::LinuxController;
using libmiravo::MiravoConfigImpl;

namespace {

using Strings = std::vector<std::string>;

class LinuxControllerTest : public ::testing::Test {
protected:
    std::shared_ptr<LinuxController> make(bool withListener = true) {
        return std::make_shared<LinuxController>(h.receiver, config,
                                                 withListener ? &session : nullptr, [this] {
                                                     ++stops;
                                                     if (drainOnStop) sentBeforeStop = h.sent(0);
                                                 });
    }

    LogCapture log;
    MiravoConfigImpl config;  // Where the voice-session status is kept.
    ReceiverHarness h;
    HostEventLog events;
    RecordingSessionListener session{&events};
    int stops = 0;             // Calls of the stop hook.
    bool drainOnStop = false;  // The stop hook reads what channel 0 holds.
    Strings sentBeforeStop;    // What channel 0 held when the stop hook ran.
};

// The steps share one controller, so each depends on the state left by the one before. Each answer
// is a two-byte type, then the focus state after 08 and the unsolicited flag after 10. May-duck
// maps to state 2, which is already current, so nothing goes out. The unknown request leaves the
// state at 3, which is why the next gain is answered.
TEST_F(LinuxControllerTest, AudioFocusAnswersOnlyChangesAndTheHostHearsEveryRequest) {
    struct Step {
        const char* name;
        int request;
        Strings sent;  // On channel 0.
    };
    const Step steps[] = {
        {"gain", vesk::AUDIO_FOCUS_GAIN, {"00 13 08 01 10 00"}},
        {"gain again", vesk::AUDIO_FOCUS_GAIN, {}},
        {"transient", vesk::AUDIO_FOCUS_GAIN_TRANSIENT, {"00 13 08 02 10 00"}},
        {"may duck is transient too", vesk::AUDIO_FOCUS_GAIN_TRANSIENT_MAY_DUCK, {}},
        {"release", vesk::AUDIO_FOCUS_RELEASE, {"00 13 08 03 10 00"}},
        {"unknown", 7, {}},
        {"gain after release", vesk::AUDIO_FOCUS_GAIN, {"00 13 08 01 10 00"}},
    };
    const std::shared_ptr<LinuxController> controller = make();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Leaves only this step's events to compare; the harness likewise returns only messages
        // sent since the last read.
        events.clear();
        controller->audioFocusRequestCallback(
            static_cast<vesk::AudioFocusRequestType>(step.request));
        EXPECT_EQ(step.sent, h.sent(0));
        EXPECT_EQ(Strings{"audio focus request " + std::to_string(step.request)}, events.events());
    }
    EXPECT_EQ(1u, log.count("Unknown audio focus request type. Ignoring."));

    // The host's audio-out focus goes out unsolicited; the same state is not sent again.
    controller->setAudioFocus(vesk::AUDIO_FOCUS_STATE_LOSS, true);
    EXPECT_EQ(Strings{"00 13 08 03 10 01"}, h.sent(0));
    controller->setAudioFocus(vesk::AUDIO_FOCUS_STATE_LOSS, true);
    controller->setAudioFocus(99, true);  // No focus state: nothing, and not recorded.
    EXPECT_EQ(Strings{}, h.sent(0));
    // The repeated call is logged as 3 -> 3 even though it sends nothing.
    EXPECT_TRUE(log.contains("mv controller set audio focus 3 -> 3, 1"));

    controller->shutdown();
    // Gain would be a change from the recorded loss, so the silence that follows comes from the
    // shutdown and not from the check for repeats.
    controller->setAudioFocus(vesk::AUDIO_FOCUS_STATE_GAIN, true);
    EXPECT_EQ(Strings{}, h.sent(0));
}

// Native is answered with 1 and projected with 2. The remaining calls, shutdown included, would
// each notify a listener; with none they must still work, and the audio focus answer still reaches
// the phone.
TEST_F(LinuxControllerTest, NavigationFocusIsAnsweredInKindAndAbsentListenerIsSkipped) {
    const std::shared_ptr<LinuxController> controller = make(false);
    controller->navigationFocusCallback(vesk::NAV_FOCUS_NATIVE);
    controller->navigationFocusCallback(vesk::NAV_FOCUS_PROJECTED);
    EXPECT_EQ((Strings{"00 0E 08 01", "00 0E 08 02"}), h.sent(0));
    controller->audioFocusRequestCallback(vesk::AUDIO_FOCUS_GAIN);
    controller->voiceSessionNotificationCallback(vesk::VOICE_SESSION_START);
    controller->shutdown();
    EXPECT_EQ(Strings{"00 13 08 01 10 00"}, h.sent(0));
    EXPECT_TRUE(events.events().empty());
}

// The reply is a bare type with no body. It has to be queued before the hook runs, since stopping
// ends the link that would carry it.
TEST_F(LinuxControllerTest, ByeByeIsAnsweredBeforeTheStop) {
    drainOnStop = true;
    const std::shared_ptr<LinuxController> controller = make();
    controller->byeByeRequestCallback(vesk::USER_SELECTION);
    EXPECT_EQ(1, stops);
    EXPECT_EQ(Strings{"00 10"}, sentBeforeStop);
    EXPECT_TRUE(log.contains("bye bye request 1"));
}

// A host learns of the bye-bye only from its log line: a phone that repeated it on an
// earlier connection, past the line's limit, does not hide the next connection's.
TEST_F(LinuxControllerTest, FirstByeByeOfEveryConnectionIsLogged) {
    const std::shared_ptr<LinuxController> flooded = make();
    for (int i = 0; i < 50; ++i) flooded->byeByeRequestCallback(vesk::USER_SELECTION);
    flooded->shutdown();
    const size_t written = log.count("bye bye request 1");
    EXPECT_LT(written, 50u);  // The repeats are limited.

    const std::shared_ptr<LinuxController> next = make();
    next->byeByeRequestCallback(vesk::USER_SELECTION);
    EXPECT_EQ(written + 1, log.count("bye bye request 1"));
}

TEST_F(LinuxControllerTest, VoiceSessionStatusReachesHostAndConfigurationAndEndsAtShutdown) {
    const std::shared_ptr<LinuxController> controller = make();
    controller->voiceSessionNotificationCallback(vesk::VOICE_SESSION_START);
    EXPECT_EQ(vesk::VOICE_SESSION_START, config.voiceSessionStatus());
    controller->shutdown();
    EXPECT_EQ((Strings{"voice 1", "voice 2"}), events.events());
    // The next connection starts with the voice session ended.
    EXPECT_EQ(vesk::VOICE_SESSION_END, config.voiceSessionStatus());
}

TEST_F(LinuxControllerTest, UnrecoverableErrorStopsOnlyARunningLink) {
    // Declared before the controller so that it is destroyed after it; the transport keeps a
    // pointer to it.
    libmiravo::UsbAccessoryCommunication accessory;
    const std::shared_ptr<LinuxController> controller = make();
    controller->unrecoverableErrorCallback(vesk::STATUS_FRAMING_ERROR);
    EXPECT_EQ(0, stops);  // No transport yet.

    // The transport is never started here; handing it to the controller is enough for an error to
    // request a stop.
    controller->setTransport(std::make_shared<libmiravo::PipeTransport>(h.receiver, &accessory));
    controller->unrecoverableErrorCallback(vesk::STATUS_FRAMING_ERROR);
    EXPECT_EQ(1, stops);
    EXPECT_TRUE(log.contains("Encountered unrecoverable error. Shutting down."));
    EXPECT_TRUE(log.contains("Stop is requested"));

    controller->shutdown();
    // The count stays at 1: after shutdown an error no longer reaches the stop hook.
    controller->unrecoverableErrorCallback(vesk::STATUS_FRAMING_ERROR);
    EXPECT_EQ(1, stops);
}

}  // namespace

// Input and Wi-Fi projection between the test phone and the head unit over loopback TCP:
// the phone binds keys, the head unit reports a touch and a key press, the phone sends input
// feedback and asks for the Wi-Fi credentials, all on encrypted channels.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "E2eHarness.h"
#include "InputScenario.h"
#include "InputSource.h"
#include "LogCapture.h"
#include "MonotonicClock.h"
#include "TestHeadUnit.h"
#include "TestPhone.h"
#include "VeskReceiver.h"
#include "WifiProjectionScenario.h"
#include "protos.pb.h"

using testphone::ServiceKind;
using testphone::SessionEnd;

namespace {

constexpr uint8_t kInputService = 2;  // The test head unit's service id of the input source.
constexpr std::chrono::seconds kWait{30};

struct Reported {
    int touch = 1;
    int keyDown = 1;
    int keyUp = 1;
    int64_t timestamp = 0;
};

class E2eInputWifi : public ::testing::Test {
protected:
    // Runs one session with the two scenarios; `headUnitSide` runs on this thread once every
    // channel is answered, with the live head unit.
    E2eRun run(const std::function<void(TestHeadUnit&)>& headUnitSide) {
        testphone::TestPhoneConfig config = e2ePhoneConfig();
        config.pingCount = 1;
        return runE2eSession(
            config, e2eHeadUnitConfig(), headUnitSide, kPhoneGrace,
            {{ServiceKind::InputSource, mInput}, {ServiceKind::WifiProjection, mWifi}});
    }

    LogCapture mLog;  // The head unit library's log lines.
    std::shared_ptr<testphone::InputScenario> mInput = std::make_shared<testphone::InputScenario>(
        testphone::InputScenarioConfig{{4, 19, 65536}, {vesk::FEEDBACK_FOCUS_CHANGE}, 3});
    std::shared_ptr<testphone::WifiProjectionScenario> mWifi =
        std::make_shared<testphone::WifiProjectionScenario>(2);
};

// Waits until the phone has bound key 4, then reports a touch and a key press.
Reported reportOnceBound(TestHeadUnit& headUnit) {
    Reported reported;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        const bool live = headUnit.withReceiver([&](VeskReceiver& receiver) {
            auto* input = dynamic_cast<InputSource*>(receiver.router().endpoint(kInputService));
            if (input == nullptr || !input->isBound(4)) return;
            reported.timestamp = VeskUtil::MonotonicClock::GetCurrentMonoTimeMs();
            const uint64_t t = static_cast<uint64_t>(reported.timestamp);
            reported.touch = input->reportTouch(t, 1, {0}, {400}, {240}, vesk::ACTION_DOWN, 0);
            reported.keyDown = input->reportKey(t + 1, 4, true, 0);
            reported.keyUp = input->reportKey(t + 2, 4, false, 0);
            done = true;
        });
        if (!live) break;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done) << "key 4 was never bound";
    return reported;
}

}  // namespace

TEST_F(E2eInputWifi, KeysBoundTouchAndKeyReportedCredentialsAnswered) {
    Reported reported;
    const E2eRun session =
        run([&](TestHeadUnit& headUnit) { reported = reportOnceBound(headUnit); });

    ASSERT_TRUE(session.listening);
    EXPECT_EQ(session.phone.end, SessionEnd::ByeByeCompleted) << describe(session);
    EXPECT_TRUE(session.phone.tlsDone);
    EXPECT_EQ(session.phone.unexpectedReplies + session.phone.internalErrorReplies +
                  session.phone.framingErrorNotices,
              0)
        << describe(session);
    EXPECT_TRUE(session.phone.unhandledMessages.empty()) << describe(session);
    EXPECT_TRUE(session.headUnit.unrecoverableErrors.empty()) << describe(session);

    // Input: binding accepted, then exactly the three reports, in order, as sent.
    const testphone::InputRecord& input = mInput->record();
    EXPECT_EQ(input.error, "") << describe(session);
    EXPECT_TRUE(input.bindingAnswered);
    EXPECT_EQ(input.bindingStatus, 0);
    EXPECT_EQ(reported.touch, 0);
    EXPECT_EQ(reported.keyDown, 0);
    EXPECT_EQ(reported.keyUp, 0);
    ASSERT_EQ(input.reports.size(), 3u) << describe(session);
    const uint64_t t = static_cast<uint64_t>(reported.timestamp);

    const vesk::InputReport& touch = input.reports[0];
    EXPECT_EQ(touch.timestamp(), t);
    ASSERT_TRUE(touch.has_touch_event());
    EXPECT_FALSE(touch.has_key_event() || touch.has_touchpad_event());
    ASSERT_EQ(touch.touch_event().pointers_size(), 1);
    EXPECT_EQ(touch.touch_event().pointers(0).x(), 400u);
    EXPECT_EQ(touch.touch_event().pointers(0).y(), 240u);
    EXPECT_EQ(touch.touch_event().pointers(0).pointer_id(), 0u);
    EXPECT_EQ(touch.touch_event().action(), vesk::ACTION_DOWN);
    EXPECT_TRUE(touch.touch_event().has_action_index());

    for (size_t i = 1; i < 3; ++i) {
        const vesk::InputReport& key = input.reports[i];
        EXPECT_EQ(key.timestamp(), t + i);
        ASSERT_EQ(key.key_event().keys_size(), 1);
        EXPECT_EQ(key.key_event().keys(0).keycode(), 4u);
        EXPECT_EQ(key.key_event().keys(0).down(), i == 1);
        EXPECT_TRUE(key.key_event().keys(0).has_longpress());
        EXPECT_FALSE(key.key_event().keys(0).longpress());
    }

    // The feedback sent after the binding reached the host.
    bool feedbackSeen = false;
    for (const HeadUnitEvents::Event& e : session.events) {
        if (e.source == "input" && e.text == "feedback FEEDBACK_FOCUS_CHANGE") feedbackSeen = true;
    }
    EXPECT_TRUE(feedbackSeen) << describe(session);

    // Wi-Fi: each request answered afresh, passphrase first on the wire, never in a log.
    const testphone::WifiProjectionRecord& wifi = mWifi->record();
    EXPECT_EQ(wifi.error, "");
    ASSERT_EQ(wifi.responses.size(), 2u) << describe(session);
    for (const vesk::WifiCredentialsResponse& response : wifi.responses) {
        EXPECT_EQ(response.ssid(), "vesk-test-ap");
        EXPECT_EQ(response.password(), "test-passphrase");
        EXPECT_EQ(response.car_wifi_security_mode(), vesk::UNKNOWN_SECURITY_MODE);
        EXPECT_TRUE(response.has_car_wifi_security_mode());
        EXPECT_TRUE(response.has_access_point_type());
        ASSERT_EQ(response.supported_channels_size(), 1);
        EXPECT_EQ(response.supported_channels(0), 36);
    }
    for (const std::string& line : mLog.lines()) {
        EXPECT_EQ(line.find("test-passphrase"), std::string::npos) << line;
    }
    for (const std::string& step : session.phone.steps) {
        EXPECT_EQ(step.find("test-passphrase"), std::string::npos) << step;
    }
}

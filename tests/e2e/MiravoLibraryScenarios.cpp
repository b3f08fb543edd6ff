// The whole library through IMiravo, as a host uses it: the process-wide instance, the real
// accessory factory and configuration singletons, one accessory port. Each scenario runs in
// a process of its own (see CMakeLists.txt): the singletons live until the process ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IMiravo.h"
#include "InputScenario.h"
#include "LogCapture.h"
#include "MediaSinkScenario.h"
#include "MiravoConfig.h"
#include "MiravoHarness.h"
#include "PhoneRfcommClient.h"
#include "PhoneSocket.h"
#include "RecordingListeners.h"
#include "protos.pb.h"

using namespace libmiravo;
using testphone::ServiceKind;
using testphone::SessionEnd;

namespace {

constexpr std::chrono::seconds kWait{30};

// The host's library initialised with fresh configuration files; the log captured throughout.
class LibraryScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.ready());
        ASSERT_TRUE(host.miravo->init(files.defaultsPath(), files.userPath()));
    }

    LogCapture log;
    MiravoFiles files;
    MiravoHost host;
};

TEST_F(LibraryScenario, ConnectStreamAndStopThenASecondPhone) {
    ASSERT_GT(host.port(), 0);

    auto videoStops = [this] {
        size_t n = 0;
        for (const std::string& e : host.events.events()) n += e.rfind("video stop", 0) == 0;
        return n;
    };
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t stopsBefore = videoStops();
        host.miravo->start(ConnectWifi);
        ASSERT_TRUE(host.events.waitFor("state 1", run, kWait));
        const auto player = videoPlayer(4);
        PhoneRun phone(miravoPhoneConfig(host.port()), {{ServiceKind::MediaSink, player}});
        ASSERT_TRUE(host.events.waitFor("state 2", run, kWait));
        EXPECT_EQ(host.miravo->getState(), State::Connected);
        EXPECT_EQ(host.miravo->getConnectType(), ConnectWifi);
        // What a host does while projecting; none of it may disturb the link.
        host.miravo->screenIn();
        host.miravo->setNightMode(true);
        host.miravo->audioOut();
        host.miravo->sendTouchEvent(640, 360, TouchDown);
        host.miravo->sendTouchEvent(640, 360, TouchUp);
        host.miravo->screenOut();
        host.miravo->stop();
        ASSERT_TRUE(host.events.waitFor("state 0", run, kWait));
        const testphone::TestPhoneResult result = phone.join();
        EXPECT_EQ(result.end, SessionEnd::HeadUnitClosed) << result.endDetail;
        EXPECT_EQ(result.headUnitName, "Car multimedia system");
        // The teardown told the video listener; a STOP the phone sent after its last
        // acknowledged frame may have reached it first.
        const std::vector<testphone::MediaStreamRecord> streams =
            std::static_pointer_cast<testphone::MediaSinkScenario>(player)->streams();
        const bool phoneStopped = !streams.empty() && streams[0].stopped;
        EXPECT_GE(videoStops() - stopsBefore, 1u);
        EXPECT_LE(videoStops() - stopsBefore, phoneStopped ? 2u : 1u);
    }
    EXPECT_TRUE(waitRunLoopEnded(*host.miravo));
    // The wireless setup told the phone where to connect.
    ASSERT_TRUE(host.phoneSetup->waitDone(20000));
    const testphone::RfcommSetupResult setup = host.phoneSetup->result();
    EXPECT_GE(setup.versionRequests, 1);
    EXPECT_TRUE(setup.startRequested);
    EXPECT_TRUE(setup.infoReceived);
    EXPECT_TRUE(setup.passphraseReceived);
    EXPECT_EQ(stateEvents(host.events.events()),
              (std::vector<std::string>{"state 1", "state 2", "state 0", "state 1", "state 2",
                                        "state 0"}));
}

// Waits for the phone's pictures to make the state Connected, then stops; what the phone saw.
// `disconnects` counts the Disconnect moves before this one.
testphone::TestPhoneResult streamAndStop(MiravoHost& host, PhoneRun& phone, int disconnects) {
    EXPECT_TRUE(host.events.waitFor("state 2", 1, kWait));
    host.miravo->stop();
    EXPECT_TRUE(host.events.waitFor("state 0", disconnects + 1, kWait));
    return phone.join();
}

TEST_F(LibraryScenario, SettingsTheHostChangesAreOfferedAtTheNextConnection) {
    MiravoConfig* config = MiravoConfig::instance();
    const std::string builtInId = config->values().carId;
    std::string newId;
    std::vector<testphone::TestPhoneResult> offers;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        host.miravo->start(ConnectWifi);
        ASSERT_TRUE(host.events.waitFor("state 1", run, kWait));
        PhoneRun phone(miravoPhoneConfig(host.port()), {{ServiceKind::MediaSink, videoPlayer(4)}});
        ASSERT_TRUE(host.events.waitFor("state 2", run, kWait));
        if (run == 1) {
            // Changed while this connection streams, which goes on undisturbed.
            config->setDriverPosition(vesk::DRIVER_POSITION_RIGHT);
            newId = config->genCarId(32);
        }
        host.miravo->stop();
        ASSERT_TRUE(host.events.waitFor("state 0", run, kWait));
        offers.push_back(phone.join());
        EXPECT_EQ(offers.back().end, SessionEnd::HeadUnitClosed) << offers.back().endDetail;
    }
    EXPECT_EQ(offers[0].discoveryCarId, builtInId);
    EXPECT_EQ(offers[0].discoveryDriverPosition, vesk::DRIVER_POSITION_LEFT);
    EXPECT_NE(newId, builtInId);
    EXPECT_EQ(offers[1].discoveryCarId, newId);
    EXPECT_EQ(offers[1].discoveryDriverPosition, vesk::DRIVER_POSITION_RIGHT);
    EXPECT_EQ(config->values().carId, newId);
    EXPECT_TRUE(waitRunLoopEnded(*host.miravo));
}

TEST_F(LibraryScenario, APhoneThatReplacesASilentClientIsServedByTheNextStart) {
    host.miravo->start(ConnectWifi);
    ASSERT_TRUE(host.events.waitFor("state 1", 1, kWait));

    // A client that says nothing takes the run: the head unit's version request reaches it.
    testphone::PhoneSocket silent;
    std::string error;
    ASSERT_TRUE(silent.connect("127.0.0.1", static_cast<uint16_t>(host.port()), 20000, &error))
        << error;
    std::string bytes;
    ASSERT_EQ(silent.readSome(&bytes, 20000, &error), testphone::PhoneSocket::ReadResult::Data);

    // The phone, told the port by the setup, connects as well: the silent client is shut, its
    // run ends, and the next start serves the phone without a new setup.
    ASSERT_TRUE(host.phoneSetup->waitDone(20000));
    PhoneRun phone(miravoPhoneConfig(host.port()), {{ServiceKind::MediaSink, videoPlayer(4)}});
    EXPECT_TRUE(silent.waitPeerClosed(20000));
    ASSERT_TRUE(host.events.waitFor("state 0", 1, kWait));
    host.miravo->start(ConnectWifi);
    const testphone::TestPhoneResult result = streamAndStop(host, phone, 1);
    EXPECT_EQ(result.end, SessionEnd::HeadUnitClosed) << result.endDetail;
    EXPECT_TRUE(result.discoveryAnswered);
    EXPECT_TRUE(log.contains("replaces fd = "));
    EXPECT_TRUE(log.contains("served without a new wireless setup"));
    EXPECT_EQ(host.phoneSetup->result().versionRequests, 1);
    EXPECT_TRUE(waitRunLoopEnded(*host.miravo));
    EXPECT_EQ(stateEvents(host.events.events()),
              (std::vector<std::string>{"state 1", "state 0", "state 1", "state 2", "state 0"}));
}

TEST_F(LibraryScenario, AClientBeforeTheStartIsClosedAndThePhoneAfterTheSetupStreams) {
    testphone::PhoneSocket early;
    std::string error;
    ASSERT_TRUE(early.connect("127.0.0.1", static_cast<uint16_t>(host.port()), 20000, &error))
        << error;
    EXPECT_TRUE(early.waitPeerClosed(20000));
    EXPECT_TRUE(log.waitFor("closed: no run waits for a phone"));

    host.miravo->start(ConnectWifi);
    ASSERT_TRUE(host.events.waitFor("state 1", 1, kWait));
    ASSERT_TRUE(host.phoneSetup->waitDone(20000));
    const testphone::RfcommSetupResult setup = host.phoneSetup->result();
    ASSERT_EQ(setup.port, host.port());
    PhoneRun phone(miravoPhoneConfig(setup.port), {{ServiceKind::MediaSink, videoPlayer(4)}});
    const testphone::TestPhoneResult result = streamAndStop(host, phone, 0);
    EXPECT_EQ(result.end, SessionEnd::HeadUnitClosed) << result.endDetail;
    EXPECT_EQ(stateEvents(host.events.events()),
              (std::vector<std::string>{"state 1", "state 2", "state 0"}));
}

TEST_F(LibraryScenario, PressAndReleaseNeverInterleaveBetweenHostThreads) {
    host.miravo->start(ConnectWifi);
    ASSERT_TRUE(host.events.waitFor("state 1", 1, kWait));

    constexpr int kEach = 20;
    auto input = std::make_shared<testphone::InputScenario>(testphone::InputScenarioConfig{
        {vesk::KEYCODE_MEDIA_PLAY, vesk::KEYCODE_DPAD_UP, vesk::KEYCODE_HOME}, {}, 4 * kEach});
    testphone::TestPhoneConfig config = miravoPhoneConfig(host.port());
    config.onSessionReady = [this] { host.events.add("phone ready"); };
    PhoneRun phone(config, {{ServiceKind::InputSource, input}});
    ASSERT_TRUE(host.events.waitFor("phone ready", 1, kWait));
    // The phone's key binding may still be on its way: home presses until one is taken.
    const auto bound = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        const size_t refused = log.count("Error reporting key event!");
        host.miravo->sendKeyEvent(0, true);
        if (log.count("Error reporting key event!") == refused) break;
        ASSERT_LT(std::chrono::steady_clock::now(), bound);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    host.miravo->sendKeyEvent(0, false);

    std::thread a([&] {
        for (int i = 0; i < kEach; ++i) host.miravo->sendMediaEvent(MediaPlay);
    });
    std::thread b([&] {
        for (int i = 0; i < kEach; ++i) host.miravo->sendKnobEvent(KnobUp, 1);
    });
    a.join();
    b.join();
    // Everything queued before the stop still reaches the phone.
    host.miravo->stop();
    ASSERT_TRUE(host.events.waitFor("state 0", 1, kWait));
    phone.join();
    std::vector<vesk::InputReport> reports;
    for (const vesk::InputReport& report : input->record().reports) {
        if (report.key_event().keys_size() == 1 &&
            report.key_event().keys(0).keycode() == vesk::KEYCODE_HOME) {
            continue;
        }
        reports.push_back(report);
    }
    ASSERT_EQ(reports.size(), 4u * kEach);
    for (size_t i = 0; i + 1 < reports.size(); i += 2) {
        SCOPED_TRACE("report " + std::to_string(i));
        ASSERT_EQ(reports[i].key_event().keys_size(), 1);
        ASSERT_EQ(reports[i + 1].key_event().keys_size(), 1);
        const auto& press = reports[i].key_event().keys(0);
        const auto& release = reports[i + 1].key_event().keys(0);
        EXPECT_TRUE(press.down());
        EXPECT_FALSE(release.down());
        EXPECT_EQ(press.keycode(), release.keycode());
    }
}

}  // namespace

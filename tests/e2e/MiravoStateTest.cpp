// The public object's state machine end to end: an own MiravoImpl over the real Wi-Fi
// accessory on a free port, the test phone over TCP with TLS, hand-fired timers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Gate.h"
#include "IAccessoryCommunication.h"
#include "LogCapture.h"
#include "ManualTimerDriver.h"
#include "MiravoConfigImpl.h"
#include "MiravoHarness.h"
#include "MiravoImpl.h"
#include "RecordingListeners.h"
#include "Sink.h"
#include "TempDir.h"
#include "Timers.h"
#include "WifiAccessoryCommunication.h"

using namespace libmiravo;
using testphone::ServiceKind;
using testphone::SessionEnd;

namespace {

// Upper bound on a single wait for a host event. Such a wait sits in an ASSERT, so an event that
// never comes fails the test instead of hanging it.
constexpr std::chrono::seconds kWait{30};

// The Wi-Fi accessory, whose connection can be made to look gone to the monitor.
class SwitchableAccessory final : public IAccessoryCommunication {
public:
    bool init(ILinuxAccessoryTransport* t, MiravoSettings* s) override { return inner.init(t, s); }
    bool start() override { return inner.start(); }
    void stop() override { inner.stop(); }
    void restart() override { inner.restart(); }
    bool isRunning() override { return !dropped.load() && inner.isRunning(); }
    bool isConnectionReady() override { return inner.isConnectionReady(); }
    bool waitConnectionReady() override { return inner.waitConnectionReady(); }
    bool readBytes(uint8_t* b, int l, int* n, int t) override {
        return inner.readBytes(b, l, n, t);
    }
    bool writeBytes(const uint8_t* b, int l, int* n, int t) override {
        return inner.writeBytes(b, l, n, t);
    }
    void startServer(int port) override { inner.startServer(port); }
    void stopServer() override { inner.stopServer(); }
    void shutdownWrites() override { inner.shutdownWrites(); }
    void expectPhone() override { inner.expectPhone(); }

    // Public because the fixture asks it directly for the bound port and stops its server, neither
    // of which goes through the object under test.
    WifiAccessoryCommunication inner;
    std::atomic<bool> dropped{false};
};

// Records states; optionally starts a new run from inside the first Disconnect.
class RestartingSessionListener final : public ISessionListener {
public:
    explicit RestartingSessionListener(HostEventLog* log) : mRecorder(log) {}
    // The state is recorded before the restart, so the log shows "state 0" ahead of the new run's
    // "state 1". The exchange clears the flag in the same step that reads it: the second
    // Disconnect finds null and starts nothing, otherwise each stop would begin another run.
    void onStateChanged(State state) override {
        mRecorder.onStateChanged(state);
        if (state == State::Disconnect && restartOnce.exchange(nullptr) != nullptr) {
            owner->start(ConnectWifi);
        }
    }
    void onVoiceSession(uint8_t status) override { mRecorder.onVoiceSession(status); }
    void onAudioFocusRequest(uint8_t r) override { mRecorder.onAudioFocusRequest(r); }
    void onVideoFocus(uint8_t mode) override { mRecorder.onVideoFocus(mode); }

    // Not owned. Filled in by SetUp, because the listener is constructed before the MiravoImpl
    // exists.
    MiravoImpl* owner = nullptr;
    // Used as a flag only: a non-null value arms one restart, and the pointer is never
    // dereferenced.
    std::atomic<void*> restartOnce{nullptr};

private:
    RecordingSessionListener mRecorder;
};

// Gives each test its own MiravoImpl, already initialised on a bound port. The listeners and the
// phone callbacks all write to one HostEventLog, so a test can wait for either side and then check
// the order of the states.
class MiravoStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory hands out a pointer to a fixture member, so the accessory must outlive impl;
        // it is declared earlier and impl is reset first in TearDown. Any type but ConnectWifi
        // gets null.
        impl.reset(new MiravoImpl([this](int type) -> IAccessoryCommunication* {
            return type == ConnectWifi ? &accessory : nullptr;
        }));
        // Set before any run can start, since the listener calls owner from inside a Disconnect
        // notification.
        session.owner = impl.get();
        impl->setSessionListeners(&session, nullptr, nullptr);
        impl->setMediaListeners(nullptr, nullptr, &video, nullptr);
        ASSERT_TRUE(impl->init(files.defaultsPath(), files.userPath()));
        port = accessory.inner.boundPort();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        impl.reset();  // Joins every thread it owns.
        // Comes after the reset, when no thread of impl is left that could still be using the
        // server.
        accessory.inner.stopServer();
    }

    // Waits for the first "state 1" of the test, so it suits only the first run; later runs wait
    // for count 2 themselves. A failing ASSERT here returns from this helper, not from the test
    // that called it.
    void startAndWaitConnecting() {
        impl->start(ConnectWifi);
        ASSERT_TRUE(events.waitFor("state 1", 1, kWait));
    }
    // Draining first brings notifications that are still queued into the log; without it a late
    // state could be missing from the comparison. Entries such as "phone ready" are filtered out.
    std::vector<std::string> states() {
        impl->drainNotifications();
        return stateEvents(events.events());
    }

    ManualTimerDriver timers;  // Before every timer owner.
    LogCapture log;
    MiravoFiles files;
    // Declared before the listeners that keep a pointer to it, so it is destroyed after them.
    HostEventLog events;
    RestartingSessionListener session{&events};
    RecordingVideoListener video{&events};
    SwitchableAccessory accessory;
    std::unique_ptr<MiravoImpl> impl;
    int port = 0;
};

using States = std::vector<std::string>;

// The phone brings a media sink scenario here, and its video is what moves the state from 1 to 2.
// The tests whose phone has no such scenario stay at "state 1" until they end.
TEST_F(MiravoStateTest, ConnectsAtTheFirstFrameAndStopsOnRequest) {
    impl->sendKeyEvent(0, true);  // Before any connection: only logged.
    startAndWaitConnecting();
    EXPECT_TRUE(impl->isRunning());
    PhoneRun phone(miravoPhoneConfig(port), {{ServiceKind::MediaSink, videoPlayer(5)}});
    ASSERT_TRUE(events.waitFor("state 2", 1, kWait)) << testing::PrintToString(events.events());
    EXPECT_EQ(impl->getState(), State::Connected);
    EXPECT_FALSE(timers.isRunning(Timers::kConnTimeout));  // Connected stopped it.
    EXPECT_TRUE(timers.isRunning(Timers::kMonitor));
    impl->sendKeyEvent(0, true);  // During: reaches the input adapter.
    impl->sendKnobEvent(KnobRotateLeft, 2);
    // The cast builds a value outside the accepted range 0 to 2. The call must drop it with a log
    // line and leave the link up.
    impl->sendTouchEvent(10, 10, static_cast<TouchAction>(3));
    EXPECT_TRUE(log.contains("touch action 3 is not 0 to 2, dropped"));
    // A start during a live run is refused and logged, unlike a start that follows a stop, which
    // waits its turn (see the next test).
    impl->start(ConnectWifi);
    EXPECT_TRUE(log.contains("Miravo is already running!"));

    impl->stop();
    ASSERT_TRUE(events.waitFor("state 0", 1, kWait));
    const testphone::TestPhoneResult result = phone.join();
    EXPECT_EQ(result.end, SessionEnd::HeadUnitClosed) << result.endDetail;
    EXPECT_EQ(states(), (States{"state 1", "state 2", "state 0"}));
    impl->sendKeyEvent(0, true);  // After teardown: nothing to reach.
    EXPECT_FALSE(timers.isRunning(Timers::kMonitor));
    EXPECT_TRUE(log.contains("Sink shutdown complete!"));
}

TEST_F(MiravoStateTest, AtExitTheRunEndsWithoutNotificationsAndNothingStartsAgain) {
    startAndWaitConnecting();
    PhoneRun phone(miravoPhoneConfig(port), {{ServiceKind::MediaSink, videoPlayer(1000)}});
    ASSERT_TRUE(events.waitFor("state 2", 1, kWait)) << testing::PrintToString(events.events());
    impl->endForExit(std::chrono::seconds(3));
    EXPECT_FALSE(impl->isRunning());
    EXPECT_TRUE(log.contains("Miravo exit: done"));
    EXPECT_EQ(states(), (States{"state 1", "state 2"}));  // Disconnect is not delivered.
    impl->start(ConnectWifi);
    EXPECT_TRUE(log.contains("Miravo start refused: the process is exiting"));
    EXPECT_FALSE(impl->isRunning());
    impl->endForExit(std::chrono::seconds(3));  // Once only.
    EXPECT_EQ(log.count("Miravo exit: ending the run"), 1u);
}

TEST_F(MiravoStateTest, AtExitARunThatCannotEndIsLeftAtTheBound) {
    // A video listener that does not return: the teardown waits for the video thread.
    Gate release;
    std::atomic<bool> hold{true};
    video.duringData = [&](const uint8_t*, uint32_t) {
        if (hold.exchange(false)) release.wait();
    };
    startAndWaitConnecting();
    PhoneRun phone(miravoPhoneConfig(port), {{ServiceKind::MediaSink, videoPlayer(1000)}});
    for (int i = 0; i < 20000 && hold.load(); ++i) usleep(1000);  // The first frame.
    ASSERT_FALSE(hold.load());
    const auto begun = std::chrono::steady_clock::now();
    impl->endForExit(std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(impl->isRunning());
    EXPECT_TRUE(log.contains("Miravo exit: the run did not end within 300 ms"));
    release.open();  // The teardown goes on; TearDown joins it.
    ASSERT_TRUE(waitRunLoopEnded(*impl));
}

// No phone ever connects, so stop has to end a run that is still waiting for one.
TEST_F(MiravoStateTest, StopWhileWaitingForThePhoneAndAStartRightAfter) {
    startAndWaitConnecting();
    EXPECT_TRUE(impl->isRunning());
    impl->stop();
    impl->start(ConnectWifi);  // Waits for the first run to end instead of being dropped.
    // Counts run over the whole log: the first "state 1" belongs to the stopped run, the second
    // proves that the new one began.
    ASSERT_TRUE(events.waitFor("state 1", 2, kWait));
    EXPECT_FALSE(log.contains("Miravo is already running!"));
    impl->stop();
    ASSERT_TRUE(events.waitFor("state 0", 2, kWait));
    EXPECT_EQ(states(), (States{"state 1", "state 0", "state 1", "state 0"}));
    EXPECT_FALSE(log.contains("Miravo Sink init"));  // No receiver was ever built.
}

// The start call arrives on the path that delivers the notification. It must not wait for that
// same notification to finish, or the second "state 1" would never come.
TEST_F(MiravoStateTest, StartFromInsideTheDisconnectNotificationStartsANewRun) {
    session.restartOnce.store(this);
    startAndWaitConnecting();
    impl->stop();
    ASSERT_TRUE(events.waitFor("state 1", 2, kWait));
    // The restart flag is used up by now, so this stop is final and the list ends after four
    // states.
    impl->stop();
    ASSERT_TRUE(events.waitFor("state 0", 2, kWait));
    EXPECT_EQ(states(), (States{"state 1", "state 0", "state 1", "state 0"}));
}

TEST_F(MiravoStateTest, StopDuringConnectingWithThePhoneConnected) {
    startAndWaitConnecting();
    testphone::TestPhoneConfig config = miravoPhoneConfig(port);
    config.onSessionReady = [this] { events.add("phone ready"); };
    // Without a scenario the phone completes its session but streams nothing, which holds the head
    // unit in state 1 for the stop below.
    PhoneRun phone(config);
    ASSERT_TRUE(events.waitFor("phone ready", 1, kWait));
    EXPECT_TRUE(timers.isRunning(Timers::kConnTimeout));  // Started with the TCP connection.
    impl->stop();
    ASSERT_TRUE(events.waitFor("state 0", 1, kWait));
    EXPECT_EQ(phone.join().end, SessionEnd::HeadUnitClosed);
    EXPECT_EQ(states(), (States{"state 1", "state 0"}));
}

// Index of the first captured line that contains `text`; -1 when none does.
int lineIndex(const std::vector<std::string>& lines, const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

TEST_F(MiravoStateTest, CredentialsAndTlsAreReadyBeforeThePhoneAndReadOncePerRun) {
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        impl->start(ConnectWifi);
        ASSERT_TRUE(log.waitFor("Miravo Run Loop Start!"));
        // Still waiting for the phone: the files are read and the TLS layer holds them,
        // nothing of a connection is built.
        EXPECT_EQ(log.count("TLS private key: loaded "), 1u);
        EXPECT_TRUE(log.contains("OpenSSL is the SSL implementation used in the receiver-lib."));
        EXPECT_FALSE(log.contains("Miravo Sink init"));
        EXPECT_EQ(impl->getState(), State::Connecting);

        PhoneRun phone(miravoPhoneConfig(port), {{ServiceKind::MediaSink, videoPlayer(2)}});
        ASSERT_TRUE(events.waitFor("state 2", run, kWait));
        const std::vector<std::string> lines = log.lines();
        const int prepared = lineIndex(lines, "OpenSSL is the SSL implementation");
        const int accepted = lineIndex(lines, "mv wifi accept client connection");
        const int built = lineIndex(lines, "Miravo Sink init");
        const int set = lineIndex(lines, "TLS credentials set");
        EXPECT_TRUE(prepared >= 0 && prepared < accepted && accepted < built && built < set);
        EXPECT_EQ(log.count("TLS root certificate: loaded "), 1u);  // Not again at the accept.
        EXPECT_EQ(log.count("OpenSSL is the SSL implementation"), 1u);
        impl->stop();
        ASSERT_TRUE(events.waitFor("state 0", run, kWait));
        EXPECT_EQ(phone.join().end, SessionEnd::HeadUnitClosed);
        log.clear();
    }
}

TEST_F(MiravoStateTest, CredentialsThatFailToLoadEndTheRunOnceThePhoneConnects) {
    MiravoFiles broken("[HuConfig]\nprivateKeyFile = /nonexistent/key.pem\n");
    MiravoConfigImpl::instance()->init(broken.defaultsPath(), broken.userPath());
    impl->start(ConnectWifi);
    ASSERT_TRUE(log.waitFor("Miravo Run Loop Start!"));
    EXPECT_TRUE(log.contains("TLS private key: cannot open /nonexistent/key.pem"));
    EXPECT_TRUE(impl->isRunning());  // Waits for the phone, as with good credentials.
    EXPECT_EQ(impl->getState(), State::Connecting);

    PhoneRun phone(miravoPhoneConfig(port));
    ASSERT_TRUE(events.waitFor("state 0", 1, kWait));
    EXPECT_EQ(phone.join().end, SessionEnd::HeadUnitClosed);
    const std::vector<std::string> lines = log.lines();
    const int accepted = lineIndex(lines, "mv wifi accept client connection");
    const int built = lineIndex(lines, "Miravo Sink init");
    const int missing = lineIndex(lines, "TLS credentials missing");
    const int failed = lineIndex(lines, "Miravo Sink init failed, releasing what was built");
    EXPECT_TRUE(accepted >= 0 && accepted < built && built < missing && missing < failed);
    EXPECT_FALSE(log.contains("OpenSSL is the SSL implementation"));
    EXPECT_FALSE(log.contains("Starting link."));
    EXPECT_EQ(states(), (States{"state 1", "state 0"}));
}

TEST_F(MiravoStateTest, ByeByeFromThePhone) {
    startAndWaitConnecting();
    testphone::TestPhoneConfig config = miravoPhoneConfig(port);
    config.sendByeBye = true;
    PhoneRun phone(config, {{ServiceKind::MediaSink, videoPlayer(3)}});
    // The test never calls stop; the phone's goodbye alone has to bring the run down.
    ASSERT_TRUE(events.waitFor("state 0", 1, kWait));
    const testphone::TestPhoneResult result = phone.join();
    // The answer was queued before the stop and still reached the phone.
    EXPECT_EQ(result.end, SessionEnd::ByeByeCompleted) << result.endDetail;
    EXPECT_EQ(states(), (States{"state 1", "state 2", "state 0"}));
}

TEST_F(MiravoStateTest, UnrecoverableErrorEndsTheRun) {
    startAndWaitConnecting();
    testphone::TestPhoneConfig config = miravoPhoneConfig(port);
    // The session fails before any streaming, so "state 2" must be absent from the list.
    config.misbehaviour = testphone::Misbehaviour::WrongCertificate;
    PhoneRun phone(config);
    ASSERT_TRUE(events.waitFor("state 0", 1, kWait));
    phone.join();
    EXPECT_TRUE(log.contains("Encountered unrecoverable error. Shutting down."));
    EXPECT_EQ(states(), (States{"state 1", "state 0"}));
}

TEST_F(MiravoStateTest, MonitorShutsDownWhenTheConnectionIsGone) {
    startAndWaitConnecting();
    PhoneRun phone(miravoPhoneConfig(port), {{ServiceKind::MediaSink, videoPlayer(3)}});
    ASSERT_TRUE(events.waitFor("state 2", 1, kWait));
    // The first firing is the control: with the connection up, the monitor must do nothing. The
    // log is read straight after fire, so the callback has to be finished when fire returns.
    EXPECT_EQ(timers.fire(Timers::kMonitor), 1);
    EXPECT_FALSE(log.contains("Monitor detect Accessory Stop"));  // Still connected.
    accessory.dropped.store(true);
    EXPECT_EQ(timers.fire(Timers::kMonitor), 1);
    EXPECT_TRUE(log.contains("Monitor detect Accessory Stop, Shutdown Miravo"));
    ASSERT_TRUE(events.waitFor("state 0", 1, kWait));
    EXPECT_EQ(states(), (States{"state 1", "state 2", "state 0"}));
}

TEST_F(MiravoStateTest, ConnectionTimeoutEndsAPhoneThatNeverStreams) {
    startAndWaitConnecting();
    testphone::TestPhoneConfig config = miravoPhoneConfig(port);
    config.onSessionReady = [this] { events.add("phone ready"); };
    PhoneRun phone(config);
    // The timeout timer runs only once the phone is connected, so firing it before this point
    // would find nothing to fire.
    ASSERT_TRUE(events.waitFor("phone ready", 1, kWait));
    EXPECT_EQ(timers.fire(Timers::kConnTimeout), 1);
    EXPECT_TRUE(log.contains("mv connect timeout, state 1, shutdown"));
    ASSERT_TRUE(events.waitFor("state 0", 1, kWait));
    EXPECT_EQ(states(), (States{"state 1", "state 0"}));
}

TEST_F(MiravoStateTest, StopMarkerIsRemovedAndStops) {
    startAndWaitConnecting();
    const std::string marker = files.file(Timers::kStopMarker);
    ASSERT_TRUE(TempDir::write(marker, ""));
    // Both markers are present for one firing. The stop marker is deleted and ends the run, while
    // the touch marker sends nothing.
    ASSERT_TRUE(TempDir::write(files.file(Timers::kTouchMarker), ""));
    EXPECT_EQ(timers.fire(Timers::kTest), 1);
    EXPECT_FALSE(TempDir::exists(marker));
    EXPECT_EQ(log.traceCount("-------MV debug, [src/MiravoImpl][onTestTimer]"), 2u);
    EXPECT_EQ(log.traceCount("--- MV send touch event, start"), 0u);  // Debug switch off.
    ASSERT_TRUE(events.waitFor("state 0", 1, kWait));
}

TEST_F(MiravoStateTest, NoMoveToConnectedOnceTheTeardownHasBegun) {
    // Reaching Connected starts the touch reader (screen in, local touch on a device).
    const std::string device = files.file("touch");
    ASSERT_TRUE(TempDir::write(device, ""));
    MiravoFiles touch("[Input]\nenableInputEvent = true\ninputDevice = " + device + "\n");
    MiravoConfigImpl::instance()->init(touch.defaultsPath(), touch.userPath());
    impl->screenIn();
    impl->setState(State::Connecting);
    const SinkContext context = impl->sinkContext();

    // A link that dropped by itself is torn down; a frame still on its way is acknowledged.
    context.teardownBegins();
    context.firstFrame();
    EXPECT_EQ(impl->getState(), State::Connecting);
    EXPECT_TRUE(log.contains("Miravo State Change refused: Connecting -> Connected"));

    // The next run connects as usual.
    impl->setState(State::Disconnect);
    impl->setState(State::Connecting);
    context.firstFrame();
    EXPECT_EQ(impl->getState(), State::Connected);
    ASSERT_TRUE(log.waitFor("MV touch event runloop start"));
    context.teardownBegins();  // Joins the reader: every start it had is logged.
    EXPECT_EQ(log.count("MV touch event runloop start"), 1u);
    EXPECT_EQ(states(), (States{"state 1", "state 0", "state 1", "state 2"}));
}

TEST_F(MiravoStateTest, RefusedAndIdleCalls) {
    impl->start(ConnectUsb);
    EXPECT_TRUE(log.contains("libmiravo complie with nousb=1!"));
    EXPECT_FALSE(impl->isRunning());
    EXPECT_EQ(impl->getState(), State::Disconnect);
    impl->stop();
    EXPECT_TRUE(log.contains("MV is not running!"));
    impl->stopAsync();
    EXPECT_FALSE(log.contains("Miravo shutdown"));
    EXPECT_TRUE(impl->init(files.defaultsPath(), files.userPath()));  // Again: harmless.
    EXPECT_TRUE(log.contains("Miravo init again"));
    EXPECT_EQ(accessory.inner.boundPort(), port);
    // None of the refused or idle calls may produce a state notification.
    EXPECT_TRUE(states().empty());
}

}  // namespace

// The run loop and the timer handlers driven by a fake owner: what they ask of it, in order,
// on the main paths of a run and for every timer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CallRecord.h"
#include "IAccessoryCommunication.h"
#include "LogCapture.h"
#include "ManualTimerDriver.h"
#include "MiravoRunLoop.h"
#include "ScriptedRfcommTransport.h"
#include "Sink.h"
#include "TempDir.h"
#include "Timers.h"

using namespace libmiravo;

namespace {

using Trace = std::vector<std::string>;

// An accessory whose phone arrives when the test says so; stop() ends a wait without one.
class FakeAccessory final : public IAccessoryCommunication {
public:
    explicit FakeAccessory(CallRecord* trace) : mTrace(trace) {}

    bool init(ILinuxAccessoryTransport* transport, MiravoSettings* settings) override {
        mTrace->add("init port " + std::to_string(settings->mAccessoryPort) +
                    (transport != nullptr ? " with stream" : " without stream"));
        return initResult;
    }
    bool start() override {
        mTrace->add("accessory start");
        return true;
    }
    void stop() override {
        mTrace->add("accessory stop");
        std::lock_guard<std::mutex> hold(mLock);
        mStopped = true;
        mChanged.notify_all();
    }
    void restart() override { mTrace->add("accessory restart"); }
    void expectPhone() override { mTrace->add("expect phone"); }
    bool isRunning() override { return running; }
    bool isConnectionReady() override { return running; }
    bool waitConnectionReady() override {
        mTrace->add("wait");
        std::unique_lock<std::mutex> hold(mLock);
        mWaiting = true;
        mChanged.notify_all();
        mChanged.wait(hold, [this] { return mStopped || mPhone; });
        return mPhone;
    }
    bool readBytes(uint8_t*, int, int* bytesRead, int) override {
        *bytesRead = 0;
        return false;
    }
    bool writeBytes(const uint8_t*, int, int*, int) override { return false; }
    void startServer(int) override {}
    void stopServer() override {}
    void shutdownWrites() override {}

    void phoneConnects() {
        std::lock_guard<std::mutex> hold(mLock);
        mPhone = true;
        mChanged.notify_all();
    }
    bool waitUntilWaiting() {
        std::unique_lock<std::mutex> hold(mLock);
        return mChanged.wait_for(hold, std::chrono::seconds(30), [this] { return mWaiting; });
    }

    bool initResult = true;
    std::atomic<bool> running{false};

private:
    CallRecord* const mTrace;
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mWaiting = false;
    bool mStopped = false;
    bool mPhone = false;
};

// Owns a run loop and the timers as MiravoImpl does, and records what they ask of it.
class FakeOwner final : public IRunLoopOwner, public ITimersOwner {
public:
    explicit FakeOwner(CallRecord* trace) : mTrace(trace), mTimers(this), mRunLoop(this) {}
    ~FakeOwner() { mRunLoop.join(); }

    // IRunLoopOwner and ITimersOwner.
    MiravoSettings settings() const override {
        mTrace->add("settings");
        return configured;
    }
    DebugMarkerSettings debugMarkerSettings() const override {
        mTrace->add("markers");
        return {configured.mMarkerFolder, configured.mDprint};
    }
    void setState(State state) override {
        mTrace->add("state " + std::to_string(static_cast<int>(state)));
        mState.store(state);
    }
    bool stopping() const override { return mStopping.load(); }
    void setStopping(bool stopping) override {
        mTrace->add(std::string("stopping ") + (stopping ? "1" : "0"));
        mStopping.store(stopping);
    }
    IAccessoryCommunication* accessory() const override { return accessoryToUse; }
    std::shared_ptr<Sink> sink() const override { return sinkToUse; }
    ILinuxAccessoryTransport* connectTransport() const override { return transport; }
    SinkContext sinkContext() override {
        mTrace->add("sink context");
        SinkContext context;
        context.accessory = accessoryToUse;
        context.teardownBegins = [this] { mTrace->add("teardown begins"); };
        return context;
    }
    Timers& timers() override { return mTimers; }
    // As MiravoImpl's, without a link to stop.
    void shutdown() override {
        mTrace->add("shutdown");
        if (mRunLoop.isRunning()) mStopping.store(true);
        mRunLoop.requestStop();
        if (accessoryToUse != nullptr) accessoryToUse->stop();
        mTimers.stopTimer(Timers::kMonitor);
    }
    State getState() override { return mState.load(); }
    bool isAccessoryRunning() override {
        return accessoryToUse != nullptr && accessoryToUse->isRunning();
    }
    void stop() override { mTrace->add("stop"); }
    void sendTouchEvent(unsigned int x, unsigned int y, TouchAction action,
                        bool fromDevice) override {
        mTrace->add("touch " + std::to_string(x) + "," + std::to_string(y) + " " +
                    std::to_string(static_cast<int>(action)) + (fromDevice ? " device" : " host"));
    }

    // One whole run on the run loop's thread.
    void startRun() {
        mRunLoop.clearStopRequest();
        ASSERT_TRUE(mRunLoop.start());
    }
    void waitRunEnded() { mRunLoop.join(); }
    void setCurrentState(State state) { mState.store(state); }

    MiravoSettings configured;
    IAccessoryCommunication* accessoryToUse = nullptr;
    std::shared_ptr<Sink> sinkToUse;
    ILinuxAccessoryTransport* transport = nullptr;

private:
    CallRecord* const mTrace;
    std::atomic<State> mState{State::Disconnect};
    std::atomic<bool> mStopping{false};
    Timers mTimers;
    MiravoRunLoop mRunLoop;  // Last: joined before the rest goes.
};

class RunLoopTest : public ::testing::Test {
protected:
    RunLoopTest() {
        owner.configured.mAccessoryPort = 4242;
        owner.accessoryToUse = &accessory;
        owner.sinkToUse = std::make_shared<Sink>();
        owner.transport = &stream;
    }

    ManualTimerDriver timers;  // Before every timer owner.
    LogCapture log;
    CallRecord trace;
    ScriptedRfcommTransport stream;
    FakeAccessory accessory{&trace};
    FakeOwner owner{&trace};
};

TEST_F(RunLoopTest, AccessoryThatFailsToInitialiseEndsTheRunAtOnce) {
    accessory.initResult = false;
    owner.startRun();
    owner.waitRunEnded();
    EXPECT_EQ(trace.take(), (Trace{"stopping 0", "expect phone", "state 1", "settings",
                                   "init port 4242 with stream", "shutdown", "accessory stop",
                                   "stopping 0", "state 0"}));
    EXPECT_TRUE(log.contains("Miravo accessory init failed"));
    EXPECT_FALSE(log.contains("Miravo Run Loop Start!"));
    EXPECT_FALSE(timers.isRunning(Timers::kMonitor));
}

TEST_F(RunLoopTest, WithoutAnAccessoryOrASinkTheRunOnlyMovesTheState) {
    struct Case {
        const char* name;
        bool accessory;
        bool sink;
    };
    for (const Case& c : {Case{"no accessory", false, true}, Case{"no sink", true, false}}) {
        SCOPED_TRACE(c.name);
        CallRecord calls;
        FakeOwner bare(&calls);
        bare.accessoryToUse = c.accessory ? &accessory : nullptr;
        if (c.sink) bare.sinkToUse = std::make_shared<Sink>();
        bare.startRun();
        bare.waitRunEnded();
        EXPECT_EQ(calls.take(), (Trace{"stopping 0", "state 1", "stopping 0", "state 0"}));
    }
    EXPECT_EQ(log.count("Miravo Run Loop End"), 2u);
}

TEST_F(RunLoopTest, StopWhileWaitingForThePhoneBuildsNothing) {
    owner.startRun();
    ASSERT_TRUE(accessory.waitUntilWaiting());
    owner.shutdown();  // As a host's stop would.
    owner.waitRunEnded();
    // The wait ends without a phone: the accessory still starts, the Sink is skipped.
    EXPECT_EQ(trace.take(),
              (Trace{"stopping 0", "expect phone", "state 1", "settings",
                     "init port 4242 with stream", "wait", "shutdown", "accessory stop",
                     "accessory start", "shutdown", "accessory stop", "stopping 0", "state 0"}));
    EXPECT_TRUE(log.contains("Miravo Sink Run Loop exit!"));
    EXPECT_FALSE(log.contains("Miravo Sink init"));
    EXPECT_FALSE(timers.isRunning(Timers::kMonitor));
    EXPECT_FALSE(timers.isRunning(Timers::kConnTimeout));  // No phone: never started.
}

TEST_F(RunLoopTest, APhoneStartsTheTimeoutFromTheRunsSnapshotAndReachesTheSink) {
    struct Case {
        int configured;
        unsigned int expected;
    };
    accessory.phoneConnects();
    owner.transport = nullptr;
    for (const Case& c : {Case{4321, 4321}, Case{0, 15000}, Case{-5, 15000}}) {
        SCOPED_TRACE(c.configured);
        owner.configured.mAccessoryPort = 5151;
        owner.configured.mConnectTimeout = c.configured;
        owner.startRun();
        owner.waitRunEnded();
        // No credentials are configured: the Sink refuses to build the link.
        EXPECT_EQ(trace.take(), (Trace{"stopping 0", "expect phone", "state 1", "settings",
                                       "init port 5151 without stream", "wait", "accessory start",
                                       "sink context", "teardown begins", "shutdown",
                                       "accessory stop", "stopping 0", "state 0"}));
        EXPECT_EQ(timers.periodMs(Timers::kConnTimeout), c.expected);
        EXPECT_FALSE(timers.isRunning(Timers::kConnTimeout));  // Stopped as the run ended.
        EXPECT_EQ(log.count("Miravo Sink init failed, releasing what was built"), 1u);
        log.clear();
    }
}

TEST_F(RunLoopTest, TimerHandlersAskTheOwnerForWhatTheStateCalls) {
    struct Case {
        const char* name;
        unsigned int id;
        State state;
        bool accessoryRunning;
        bool shutdown;
        const char* line;  // Logged; null for none.
    };
    const Case cases[] = {
        {"monitor, phone there", Timers::kMonitor, State::Connected, true, false, nullptr},
        {"monitor, phone gone", Timers::kMonitor, State::Connected, false, true,
         "Monitor detect Accessory Stop, Shutdown Miravo"},
        {"monitor, idle", Timers::kMonitor, State::Disconnect, false, false, nullptr},
        {"timeout, connecting", Timers::kConnTimeout, State::Connecting, true, true,
         "mv connect timeout, state 1, shutdown"},
        {"timeout, connected", Timers::kConnTimeout, State::Connected, true, false,
         "mv connect timeout, state 2, shutdown"},
        {"delay stop, no device", Timers::kDelayStop, State::Connecting, false, true,
         "delay stop, state = 1, acc connection ready = 0\n"},
        {"delay stop, device", Timers::kDelayStop, State::Connecting, true, false,
         "delay stop, state = 1, acc connection ready = 1\n"},
        {"shutdown", Timers::kShutdown, State::Connected, true, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        owner.setCurrentState(c.state);
        accessory.running.store(c.accessoryRunning);
        owner.timers().startTimer(c.id);
        EXPECT_EQ(timers.fire(c.id), 1);
        EXPECT_EQ(trace.take(), c.shutdown ? (Trace{"shutdown", "accessory stop"}) : Trace{});
        EXPECT_EQ(log.lines().size(), c.line != nullptr ? 1u : 0u);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line));
        }
        owner.timers().stopTimer(c.id);
    }
}

TEST_F(RunLoopTest, DebugMarkersAreLookedForInTheOwnersFolder) {
    TempDir folder;
    owner.configured.mMarkerFolder = folder.path();
    owner.configured.mDprint = true;
    const std::string stopMarker = folder.file(Timers::kStopMarker);
    const std::string touchMarker = folder.file(Timers::kTouchMarker);
    const std::string restartMarker = folder.file(Timers::kRestartMarker);
    for (const std::string& marker : {stopMarker, touchMarker, restartMarker}) {
        ASSERT_TRUE(TempDir::write(marker, ""));
    }
    owner.timers().startTimer(Timers::kTest);
    EXPECT_EQ(timers.fire(Timers::kTest), 1);
    EXPECT_EQ(trace.take(), (Trace{"markers", "stop", "touch 100,100 0 host",
                                   "touch 100,100 1 host", "accessory restart"}));
    EXPECT_FALSE(TempDir::exists(stopMarker));
    EXPECT_TRUE(TempDir::exists(touchMarker));  // Repeats while it is there.
    EXPECT_FALSE(TempDir::exists(restartMarker));

    // Touches are injected only with the debug switch; a restart needs an accessory.
    owner.configured.mDprint = false;
    owner.accessoryToUse = nullptr;
    ASSERT_TRUE(TempDir::write(restartMarker, ""));
    EXPECT_EQ(timers.fire(Timers::kTest), 1);
    EXPECT_EQ(trace.take(), Trace{"markers"});
    EXPECT_FALSE(TempDir::exists(restartMarker));
    EXPECT_EQ(log.traceCount("-------MV debug, [src/MiravoImpl][onTestTimer]"), 5u);
    owner.timers().stopTimer(Timers::kTest);
}

}  // namespace

/*
 * Checks when the ping service sends pings, matches answers, reports timeouts and latency, and
 * takes over settings. Most tests call heartBeat() themselves on a simulated clock, so each age
 * and clock step is exact to the millisecond. Requests and reports from the service land in a fake
 * controller, whose vectors the tests then read. The last two tests run the service's own timer
 * thread instead, and there the controller's lock and condition variable carry the results across
 * threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "Hex.h"
#include "LogCapture.h"
#include "MonotonicClock.h"
#include "PingService.h"
#include "protos.pb.h"

using VeskService::PingService;
using VeskUtil::MonotonicClock;

namespace {

// Records what the ping service asks of the controller.
class FakePingController : public VeskService::IPingControllerCallbacks {
public:
    // Runs on the timer thread in the PingTimerTest cases, hence the lock around both vectors;
    // they grow together, so index i names the same ping in each.
    void sendPingRequest(int64_t timestamp, bool report) override {
        std::lock_guard<std::mutex> hold(lock);
        pings.push_back(timestamp);
        reports.push_back(report);
        changed.notify_all();
    }
    void unrecoverableError(vesk::MessageStatus status) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> hold(lock);
            errors.push_back(status);
            // The hook is copied here and run after the lock is released. The shutdown test's hook
            // calls pingCount(), which takes this same lock and would otherwise block forever.
            hook = onError;
        }
        if (hook) hook();
        changed.notify_all();
    }
    // Latency reports are stored without the lock, so tests read high and normal only where they
    // call heartBeat() on their own thread.
    void onHighLatency(std::vector<int> latencies) override { high.push_back(latencies); }
    void onNormalLatency(std::vector<int> latencies) override { normal.push_back(latencies); }

    size_t pingCount() {
        std::lock_guard<std::mutex> hold(lock);
        return pings.size();
    }
    bool waitForErrors(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        // Returns false if the errors have not arrived within 20 seconds, so a timer that never
        // fires fails the test instead of hanging it.
        return changed.wait_for(hold, std::chrono::seconds(20), [&] { return errors.size() >= n; });
    }

    std::mutex lock;                          // Guards pings, reports, errors, onError.
    std::condition_variable changed;          // Signalled on pings and errors.
    std::vector<int64_t> pings;               // Timestamps of requested pings.
    std::vector<bool> reports;                // report flags of requested pings.
    std::vector<int> errors;                  // Unrecoverable errors reported.
    std::function<void()> onError;            // Runs inside unrecoverableError.
    std::vector<std::vector<int>> high;       // High-latency reports.
    std::vector<std::vector<int>> normal;     // Normal-latency reports.
};

// A ping service with the receiver's defaults, driven by hand on the simulated clock.
class PingFixture : public ::testing::Test {
protected:
    // The arguments are interval, timeout, high-latency threshold and number of tracked pings. The
    // clock is set before any heartbeat, so tests count from 50000.
    PingFixture() : ping(1000, 3000, 200, 5) {
        ping.setControllerCallbacks(&controller);
        at(50000);
    }
    // The simulated time is set through a static call and would outlive the fixture, so it is put
    // back to -1 before another test, such as one with the real timer thread, runs.
    ~PingFixture() override { MonotonicClock::SetSimulatedTimeMs(-1); }

    void at(int64_t ms) {
        now = ms;
        MonotonicClock::SetSimulatedTimeMs(ms);
    }
    void beatAt(int64_t ms) {
        at(ms);
        ping.heartBeat();
    }
    // Heartbeat, then the answer `latency` ms later.
    void pingWithLatency(int latency) {
        // Each beat comes 1000 ms after the previous one, one normal interval, so the helper
        // itself is never taken for a clock jump.
        beatAt(now + 1000);
        int64_t sent = now;
        at(now + latency);
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(ping.pingResponseCallback(sent));
        // The clock goes back to the moment of sending. Otherwise the latency would add to the
        // next step, and the beats would no longer be evenly spaced.
        at(sent);
    }

    // Declared before ping, which holds a plain pointer to it, so the controller is destroyed
    // last.
    FakePingController controller;
    PingService ping;
    int64_t now = 0;
};

}  // namespace

TEST_F(PingFixture, HeartbeatSendsPingAndResponseTracksIt) {
    beatAt(51000);
    ASSERT_EQ(1u, controller.pings.size());
    EXPECT_EQ(51000, controller.pings[0]);
    // Pings from the heartbeat do not carry the report flag.
    EXPECT_FALSE(controller.reports[0]);
    EXPECT_EQ(1u, ping.pendingPingCount());
    at(51040);
    EXPECT_FALSE(ping.pingResponseCallback(12345));  // Never sent.
    EXPECT_TRUE(ping.pingResponseCallback(51000));
    EXPECT_FALSE(ping.pingResponseCallback(51000));  // Already answered.
    EXPECT_EQ(0u, ping.pendingPingCount());
}

TEST_F(PingFixture, TimeoutIsStrictlyOlderThanTheTimeoutAndRepeatsEveryHeartbeat) {
    beatAt(51000);
    beatAt(52000);
    beatAt(53000);
    beatAt(54000);  // Oldest exactly 3000 ms old.
    EXPECT_TRUE(controller.errors.empty());
    // The ping of 51000 is now 3001 ms old, one more than the timeout allows.
    beatAt(54001);
    ASSERT_EQ(1u, controller.errors.size());
    EXPECT_EQ(vesk::STATUS_PING_TIMEOUT, controller.errors[0]);
    // Now both 51000 and 52000 are overdue, at 4001 and 3001 ms, yet the heartbeat adds one error,
    // not one for each ping.
    beatAt(55001);
    EXPECT_EQ(2u, controller.errors.size());
    EXPECT_EQ(6u, controller.pings.size());  // Pings go on regardless.
}

TEST_F(PingFixture, AnsweredPingsNeverTimeOut) {
    for (int i = 0; i < 10; ++i) {
        beatAt(now + 1000);
        // Answered with no time passed, so a latency of 0 is valid and the pending list is empty
        // again before the next beat.
        ASSERT_TRUE(ping.pingResponseCallback(now));
    }
    EXPECT_TRUE(controller.errors.empty());
}

TEST_F(PingFixture, ClockJumps) {
    LogCapture log;
    beatAt(51000);  // First heartbeat: never a jump.
    ASSERT_TRUE(ping.pingResponseCallback(51000));
    // The limit is ten times the interval, here 10000 ms, measured from one heartbeat to the next.
    // This ping stays pending so that the jump below has something to forget.
    beatAt(61000);  // Exactly ten intervals: not a jump.
    EXPECT_EQ(1u, ping.pendingPingCount());
    EXPECT_FALSE(log.contains("Detected clock jump"));

    beatAt(71001);  // One millisecond more: a jump; every pending ping is forgotten.
    EXPECT_TRUE(log.contains("Detected clock jump: delta=10001 ms, clearing pending pings"));
    EXPECT_EQ(0u, ping.pendingPingCount());
    EXPECT_EQ(3u, controller.pings.size());  // The ping still goes out,
    EXPECT_FALSE(ping.pingResponseCallback(71001));  // but its answer is not tracked.

    // A normal step of 1000 ms, whose ping is tracked again; the backwards step then has to clear
    // it.
    beatAt(72001);
    beatAt(60000);  // Backwards.
    EXPECT_TRUE(log.contains("Detected clock jump: delta=-12001 ms"));
    EXPECT_EQ(0u, ping.pendingPingCount());
    // Forgotten pings do not count as timeouts, however far the clock moved.
    EXPECT_TRUE(controller.errors.empty());
}

TEST_F(PingFixture, LatencyReportsOnceEachWay) {
    // 200 equals the threshold and counts as high. The reports are made in a heartbeat from the
    // answers tracked so far, so the fifth answer needs one more beat to show.
    for (int l : {250, 300, 210, 200}) pingWithLatency(l);
    EXPECT_TRUE(controller.high.empty());  // Four of five: nothing yet.
    pingWithLatency(220);
    beatAt(now + 1000);
    ASSERT_EQ(1u, controller.high.size());
    EXPECT_EQ((std::vector<int>{250, 300, 210, 200, 220}), controller.high[0]);

    // The window slides to 210, 200, 220, 400, 500, which is still high throughout.
    for (int l : {400, 500}) pingWithLatency(l);
    beatAt(now + 1000);
    EXPECT_EQ(1u, controller.high.size());  // Still high: no second report.

    // Leaves 500, 199, 10, 20, 30 in the window. 199 is the largest latency that counts as normal
    // here.
    for (int l : {199, 10, 20, 30}) pingWithLatency(l);
    beatAt(now + 1000);
    EXPECT_TRUE(controller.normal.empty());  // 500 is still tracked: mixed.
    pingWithLatency(40);
    beatAt(now + 1000);
    ASSERT_EQ(1u, controller.normal.size());
    EXPECT_EQ((std::vector<int>{199, 10, 20, 30, 40}), controller.normal[0]);
    // The normal report is not repeated either while the state stays the same.
    beatAt(now + 1000);
    EXPECT_EQ(1u, controller.normal.size());
}

TEST_F(PingFixture, DuplicatePendingTimestampTrackedOnce) {
    // With a window of one, a single answer of at least 100 ms is enough for a high report.
    ping.setTrackedPingCount(1);
    ping.setHighLatencyThresholdMs(100);
    beatAt(51000);
    // The same time again is a step of 0, which is no jump, so two entries with timestamp 51000
    // are pending.
    beatAt(51000);
    EXPECT_EQ(2u, ping.pendingPingCount());
    at(51150);
    // One answer removes both entries and adds a single latency of 51150 - 51000 = 150 ms.
    EXPECT_TRUE(ping.pingResponseCallback(51000));
    EXPECT_EQ(0u, ping.pendingPingCount());
    at(51000);
    ping.heartBeat();
    ASSERT_EQ(1u, controller.high.size());
    EXPECT_EQ((std::vector<int>{150}), controller.high[0]);
}

TEST_F(PingFixture, PendingPingsAreBoundedAndTheOldestStillTimesOut) {
    // Keeps the pings from timing out while the list is filled.
    ping.setTimeoutMs(INT32_MAX);
    for (int i = 1; i <= 1000; ++i) beatAt(50000 + i);
    EXPECT_EQ(PingService::kMaxPendingPings, ping.pendingPingCount());
    // At 51001 only a ping sent before 50101 is older than 900 ms. The error therefore shows that
    // a full list keeps its first entries.
    ping.setTimeoutMs(900);
    beatAt(51001);  // The oldest (50001) is 1000 ms old.
    EXPECT_EQ(1u, controller.errors.size());
}

TEST_F(PingFixture, ConnectionConfiguration) {
    // Field 1 holds 11 bytes: timeout 3000 (B8 17), interval 1000 (E8 07), threshold 200 (C8 01)
    // and 5 tracked pings. The timeout comes before the interval here, unlike in the constructor.
    EXPECT_EQ("0A 0B 08 B8 17 10 E8 07 18 C8 01 20 05",
              toHex(ping.getConnectionConfiguration().SerializeAsString()));

    vesk::ConnectionConfiguration config;
    // Only the interval is set; settings absent from the message keep their values, as the next
    // checks show.
    config.mutable_ping_configuration()->set_interval_ms(500);
    ping.applyConnectionConfiguration(config);
    EXPECT_EQ(500, ping.getIntervalMs());
    EXPECT_EQ(3000, ping.getTimeoutMs());
    EXPECT_EQ(200, ping.getHighLantecyThresholdMs());
    EXPECT_EQ(5, ping.getTrackedPingCount());

    LogCapture log;
    vesk::ConnectionConfiguration hostile;
    vesk::PingConfiguration* p = hostile.mutable_ping_configuration();
    // As signed 32-bit numbers the first three values would be negative, and a tracked count of 0
    // is refused as well. Each field is judged by itself and logs its own line, which makes four.
    p->set_interval_ms(0x80000000u);
    p->set_timeout_ms(0xFFFFFFFFu);
    p->set_high_latency_threshold_ms(0x80000000u);
    p->set_tracked_ping_count(0);
    ping.applyConnectionConfiguration(hostile);
    EXPECT_EQ(500, ping.getIntervalMs());
    EXPECT_EQ(3000, ping.getTimeoutMs());
    EXPECT_EQ(200, ping.getHighLantecyThresholdMs());
    EXPECT_EQ(5, ping.getTrackedPingCount());
    EXPECT_EQ(4u, log.count("Ignoring"));

    p->Clear();
    // This fits in an int but is still refused, so the tracked count has an upper bound of its
    // own.
    p->set_tracked_ping_count(2000000000u);
    ping.applyConnectionConfiguration(hostile);
    EXPECT_EQ(5, ping.getTrackedPingCount());

    p->Clear();
    p->set_tracked_ping_count(3);
    // The largest int is a valid timeout, and a threshold of 0 is valid too, unlike a tracked
    // count of 0.
    p->set_timeout_ms(INT32_MAX);
    p->set_high_latency_threshold_ms(0);
    ping.applyConnectionConfiguration(hostile);
    EXPECT_EQ(3, ping.getTrackedPingCount());
    EXPECT_EQ(INT32_MAX, ping.getTimeoutMs());
    EXPECT_EQ(0, ping.getHighLantecyThresholdMs());

    // The configuration without ping settings changes nothing.
    ping.applyConnectionConfiguration(vesk::ConnectionConfiguration());
    EXPECT_EQ(3, ping.getTrackedPingCount());
}

TEST_F(PingFixture, LargeIntervalDoesNotOverflowTheJumpLimit) {
    ping.setIntervalMs(INT32_MAX);  // Ten intervals do not fit in 32 bits.
    LogCapture log;
    beatAt(51000);
    // The step of 3000000000 ms does not fit in 32 bits either, but lies below the limit of
    // 21474836470 ms.
    beatAt(51000 + 3000000000LL);
    EXPECT_FALSE(log.contains("Detected clock jump"));
    // Had the step been taken for a jump, the first ping would have been forgotten and no error
    // reported.
    EXPECT_EQ(1u, controller.errors.size());  // The first ping is long overdue.
}

// Real timer thread: the host stops the service from inside the timeout report.
TEST(PingTimerTest, ShutdownFromTheTimeoutCallbackDoesNotJoinItself) {
    FakePingController controller;
    // With a timeout of 0, a ping is overdue as soon as a later heartbeat sees the clock moved on
    // by a millisecond.
    PingService ping(10, 0, 200, 5);
    ping.setControllerCallbacks(&controller);
    std::atomic<size_t> pingsAtError{0};
    // Runs on the timer thread, inside the heartbeat that shutdown() has to end, so waiting there
    // for that thread would never finish.
    controller.onError = [&] {
        ping.shutdown();
        pingsAtError = controller.pingCount();
    };
    ping.start();
    ASSERT_TRUE(controller.waitForErrors(1));
    // That heartbeat sends no ping after the report, and the timer then ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(pingsAtError.load(), controller.pingCount());
    EXPECT_EQ(1u, controller.errors.size());
    // A second shutdown, now from the test's thread, must also be accepted.
    ping.shutdown();
}

TEST(PingTimerTest, StartSendsPingsUntilShutdown) {
    FakePingController controller;
    // The long timeout keeps errors out of this test.
    PingService ping(5, 100000, 200, 5);
    ping.setControllerCallbacks(&controller);
    ping.start();
    ping.start();  // Already running: nothing.
    // Waits at most about 10 seconds for three pings, then the check below decides.
    for (int i = 0; i < 2000 && controller.pingCount() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ping.shutdown();
    // Read after shutdown() has returned; from then on no late heartbeat may add to it, which the
    // 50 ms pause, ten intervals long, gives it time to do.
    size_t count = controller.pingCount();
    EXPECT_GE(count, 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count, controller.pingCount());
}

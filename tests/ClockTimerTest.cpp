/*
 * Exercises the simulated and real clock, msleep, the repeating timer and the task executor with
 * real threads. Callbacks and tasks write into a locked Events record, and the test thread blocks
 * on its count or on a Gate instead of guessing how long a worker needs. Fixed sleeps are kept
 * mainly for showing that nothing more happens. Records are declared before the timer or executor
 * that uses them, so the worker has ended before they are destroyed. The simulated time is shared
 * by the whole process, so tests that set it use the fixture that switches it off again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ControlExecutor.h"
#include "IntervalTimer.h"
#include "MonotonicClock.h"

namespace {

using VeskUtil::ControlExecutor;
using VeskUtil::IntervalTimer;
using VeskUtil::MonotonicClock;
using namespace std::chrono_literals;

// An upper limit only: waits return as soon as their condition holds, so a passing test does not
// spend this time.
constexpr auto kPatience = 20s;  // Generous: threads under qemu and sanitizers.

int64_t clockMs(clockid_t id) {
    struct timespec t;
    clock_gettime(id, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int64_t clockNs(clockid_t id) {
    struct timespec t;
    clock_gettime(id, &t);
    // Widened before multiplying, since a 32-bit time_t would overflow at 1000000000 per second.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A thread-safe record of events with waiting.
class Events {
public:
    void add(int value) {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mValues.push_back(value);
        }
        mChanged.notify_all();
    }
    size_t count() const {
        std::lock_guard<std::mutex> hold(mLock);
        return mValues.size();
    }
    std::vector<int> values() const {
        std::lock_guard<std::mutex> hold(mLock);
        return mValues;
    }
    // Returns false if fewer than n values arrive within kPatience. The test is "at least n",
    // because a repeating timer may add more before the waiter wakes.
    bool waitForCount(size_t n) const {
        std::unique_lock<std::mutex> hold(mLock);
        return mChanged.wait_for(hold, kPatience, [&] { return mValues.size() >= n; });
    }

private:
    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    std::vector<int> mValues;
};

// One-shot gate a thread can block on.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mOpen = true;
        }
        mChanged.notify_all();
    }
    // Returns at once if the gate is already open, so open() may come before wait(). Returns false
    // if it stays shut for kPatience.
    bool wait() {
        std::unique_lock<std::mutex> hold(mLock);
        return mChanged.wait_for(hold, kPatience, [&] { return mOpen; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mOpen = false;
};

// Records every wait (its interval, and how many callbacks ran before it).
class ProbeTimer : public IntervalTimer {
public:
    ProbeTimer(int ms, std::function<void()> callback) : IntervalTimer(ms, std::move(callback)) {}
    // The worker calls the wait() override and fills the records below, so it must end while this
    // part of the object still exists. Leaving it to the base destructor would be too late.
    ~ProbeTimer() override { stop(); }
    Events waits;                  // One value per wait: the interval asked for.
    Events callsAtWait;            // Per wait: callbacks done when it began (when calls is set).
    // Set it before start(), because the worker reads it without a lock.
    const Events* calls = nullptr;  // The callback's record, if any.

protected:
    bool wait(int ms) override {
        if (calls != nullptr) callsAtWait.add(static_cast<int>(calls->count()));
        // Added after callsAtWait, so a test woken by the nth entry here can already read the nth
        // entry there.
        waits.add(ms);
        return IntervalTimer::wait(ms);
    }
};

class MonotonicClockTest : public testing::Test {
protected:
    // A negative value returns the process to the real clock, so later tests do not inherit a
    // frozen time.
    void TearDown() override { MonotonicClock::SetSimulatedTimeMs(-1); }
};

TEST_F(MonotonicClockTest, SimulatedTimePinsMillisecondsOnly) {
    MonotonicClock::SetSimulatedTimeMs(5000);
    EXPECT_EQ(5000, MonotonicClock::GetCurrentMonoTimeMs());
    VeskUtil::msleep(2);
    EXPECT_EQ(5000, MonotonicClock::GetCurrentMonoTimeMs());

    // Nanoseconds follow the coarse clock regardless.
    const int64_t before = clockNs(CLOCK_MONOTONIC_COARSE);
    const int64_t ns = MonotonicClock::GetCurrentMonoTimeNs();
    const int64_t after = clockNs(CLOCK_MONOTONIC_COARSE);
    // The value must lie between two readings of the same coarse clock, which holds however slowly
    // the thread is scheduled.
    EXPECT_LE(before, ns);
    EXPECT_LE(ns, after);

    // Zero is a valid simulated time; only the negative values below turn simulation off.
    MonotonicClock::SetSimulatedTimeMs(0);
    EXPECT_EQ(0, MonotonicClock::GetCurrentMonoTimeMs());

    for (int64_t off : {int64_t{-1}, int64_t{-7}}) {
        MonotonicClock::SetSimulatedTimeMs(off);
        const int64_t realBefore = clockMs(CLOCK_MONOTONIC);
        const int64_t ms = MonotonicClock::GetCurrentMonoTimeMs();
        const int64_t realAfter = clockMs(CLOCK_MONOTONIC);
        EXPECT_LE(realBefore, ms);
        EXPECT_LE(ms, realAfter);
    }
}

TEST_F(MonotonicClockTest, SimulatedTimeSeenFromOtherThreads) {
    MonotonicClock::SetSimulatedTimeMs(123456789012LL);  // Beyond 32 bits.
    int64_t seen = 0;
    // join() orders the write to seen before the check, so a plain variable is enough.
    std::thread reader([&] { seen = MonotonicClock::GetCurrentMonoTimeMs(); });
    reader.join();
    EXPECT_EQ(123456789012LL, seen);
}

TEST(MsleepTest, SleepsAtLeastTheTime) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, VeskUtil::msleep(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_EQ(0, VeskUtil::msleep(0));
}

// ---------------------------------------------------------------------------
// Interval timer.

TEST_F(MonotonicClockTest, TimerFiresOnRealTimeWhileTheClockIsSimulated) {
    // The timer's deadline is independent of the simulated time.
    MonotonicClock::SetSimulatedTimeMs(5000);
    Events calls;
    // Each callback records the clock it sees, so the values show that the timer kept firing while
    // the time stood at 5000.
    IntervalTimer timer(5, [&] { calls.add(static_cast<int>(MonotonicClock::GetCurrentMonoTimeMs())); });
    EXPECT_FALSE(timer.isRunning());
    timer.start();
    timer.start();  // Already running: nothing.
    EXPECT_TRUE(timer.isRunning());
    ASSERT_TRUE(calls.waitForCount(3));
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    // Taken after stop() has returned, when no callback may still be running. The 30 ms sleep then
    // covers six intervals of 5 ms.
    const size_t afterStop = calls.count();
    VeskUtil::msleep(30);
    EXPECT_EQ(afterStop, calls.count());
    for (int v : calls.values()) EXPECT_EQ(5000, v);
    timer.stop();  // Twice: nothing.
}

TEST(IntervalTimerTest, StopDuringALongWaitReturnsPromptly) {
    Events calls;
    ProbeTimer timer(3600 * 1000, [&] { calls.add(1); });
    timer.start();
    // Makes sure the worker has reached its hour-long wait, so that stop() has a wait to cut
    // short.
    ASSERT_TRUE(timer.waits.waitForCount(1));
    const auto start = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
    EXPECT_EQ(0u, calls.count());
    EXPECT_EQ(1u, timer.waits.count());
}

TEST(IntervalTimerTest, RestartAbandonsTheIntervalAndNewIntervalAppliesNextWait) {
    Events calls;
    ProbeTimer timer(3600 * 1000, [&] { calls.add(1); });
    timer.calls = &calls;
    timer.start();
    ASSERT_TRUE(timer.waits.waitForCount(1));

    // Does not shorten the wait in progress.
    timer.updateIntervalMs(10);
    // Five times the new interval: had the update shortened the current wait, a callback and a
    // second wait would show by now.
    VeskUtil::msleep(50);
    EXPECT_EQ(1u, timer.waits.count());
    EXPECT_EQ(0u, calls.count());

    // The abandoned hour-long interval gives no callback; the next wait is 10 ms.
    timer.restart();
    ASSERT_TRUE(timer.waits.waitForCount(2));
    EXPECT_EQ(3600 * 1000, timer.waits.values()[0]);
    EXPECT_EQ(10, timer.waits.values()[1]);
    // No callback had run when the second wait began, so restart() does not count as an expiry.
    EXPECT_EQ(0, timer.callsAtWait.values()[1]);
    ASSERT_TRUE(calls.waitForCount(2));
    timer.stop();
}

TEST(IntervalTimerTest, IntervalBelowOneEndsTheWorkerUntilStopped) {
    Events calls;
    ProbeTimer timer(0, [&] { calls.add(1); });
    timer.start();
    ASSERT_TRUE(timer.waits.waitForCount(1));
    EXPECT_TRUE(timer.isRunning());  // The worker is gone but the timer says running.
    timer.start();                   // So this does nothing.
    VeskUtil::msleep(20);
    // Still one wait, so the second start() did not launch another worker.
    EXPECT_EQ(1u, timer.waits.count());
    EXPECT_EQ(0u, calls.count());

    // stop() clears the running state left by the ended worker; without it the start() below would
    // be ignored like the earlier one.
    timer.stop();
    timer.updateIntervalMs(5);
    timer.start();
    ASSERT_TRUE(calls.waitForCount(2));
    timer.stop();
}

TEST(IntervalTimerTest, StopAndStartFromTheCallback) {
    Events calls;
    // The callback is built before the timer exists, so it reaches the timer through this pointer,
    // which must be set before start().
    IntervalTimer* self = nullptr;
    IntervalTimer timer(5, [&] {
        calls.add(1);
        if (calls.count() == 1) self->stop();  // Must not join itself.
        if (calls.count() == 3) {
            self->stop();
            self->start();  // Carries on with the same worker.
        }
    });
    self = &timer;
    timer.start();
    ASSERT_TRUE(calls.waitForCount(1));
    VeskUtil::msleep(30);
    EXPECT_EQ(1u, calls.count());
    EXPECT_FALSE(timer.isRunning());

    // Started again from outside: the ended worker is joined, a new one runs.
    timer.start();
    // Call 2 is plain and call 3 stops and restarts from inside, so reaching 5 shows that the
    // worker outlived that pair.
    ASSERT_TRUE(calls.waitForCount(5));
    EXPECT_TRUE(timer.isRunning());
    // Destruction stops it.
}

TEST(IntervalTimerTest, DestructorStopsARunningTimer) {
    Events calls;
    {
        // The inner scope runs the destructor before the count is read, with no explicit stop().
        IntervalTimer timer(1, [&] { calls.add(1); });
        timer.start();
        ASSERT_TRUE(calls.waitForCount(1));
    }
    const size_t n = calls.count();
    VeskUtil::msleep(20);
    EXPECT_EQ(n, calls.count());
}

// ---------------------------------------------------------------------------
// Control executor.

TEST(ControlExecutorTest, RunsTasksInPostingOrder) {
    Events ran;
    ControlExecutor executor;  // Declared last: its worker is joined before the records go.
    // Ids alternate 0, 1, 0, 1, 0 to show that order follows posting, not id. The index is
    // captured by value because the loop moves on before the tasks run.
    for (int i = 0; i < 5; ++i) executor.Post([&, i] { ran.add(i); }, static_cast<unsigned int>(i % 2));
    ASSERT_TRUE(ran.waitForCount(5));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), ran.values());
}

TEST(ControlExecutorTest, CancelRemovesQueuedTasksWithThatIdOnly) {
    Gate gate;
    Events ran;
    ControlExecutor executor;
    // Holds the single worker at the gate, so the tasks posted next are still queued when Cancel
    // is called.
    executor.Post([&] { gate.wait(); ran.add(1); }, 1);
    executor.Post([&] { ran.add(7); }, 7);
    executor.Post([&] { ran.add(0); }, 0);
    executor.Post([&] { ran.add(77); }, 7);
    executor.Post([&] { ran.add(100); }, 0);
    executor.Cancel(7);
    // Id 0 cannot be cancelled: both tasks posted with it still run, as the final {1, 0, 100}
    // shows.
    executor.Cancel(0);  // Nothing.
    gate.open();
    ASSERT_TRUE(ran.waitForCount(3));
    executor.Stop();
    EXPECT_EQ((std::vector<int>{1, 0, 100}), ran.values());
}

TEST(ControlExecutorTest, CancelWaitsForTheRunningTaskWithThatId) {
    Gate gate;
    Events started;
    std::atomic<bool> finished(false);
    ControlExecutor executor;
    executor.Post([&] {
        started.add(1);
        gate.wait();
        finished = true;
    }, 5);
    // The task must be running, not queued, or Cancel would simply remove it.
    ASSERT_TRUE(started.waitForCount(1));
    bool finishedWhenCancelReturned = false;
    // Cancel blocks until the task ends, and the task waits for the gate. Calling it on this
    // thread would keep the gate from being opened.
    std::thread canceller([&] {
        executor.Cancel(5);
        finishedWhenCancelReturned = finished.load();
    });
    // Gives Cancel time to start waiting. If the other thread is slower than this, the check still
    // holds, only with less to prove.
    VeskUtil::msleep(20);
    gate.open();
    canceller.join();
    EXPECT_TRUE(finishedWhenCancelReturned);
}

TEST(ControlExecutorTest, StopAndCancelFromInsideATask) {
    Events ran;
    Gate queued;  // The first task waits until the rest is queued behind it.
    Gate done;
    ControlExecutor executor;
    executor.Post([&] {
        queued.wait();
        executor.Cancel(9);  // Its own id: removes the queued one, does not wait for itself.
        ran.add(9);
    }, 9);
    executor.Post([&] { ran.add(99); }, 9);
    executor.Post([&] {
        ran.add(2);
        executor.Stop();  // Drops what is queued; the worker is joined later.
        done.open();
    }, 0);
    executor.Post([&] { ran.add(3); }, 0);
    queued.open();
    ASSERT_TRUE(done.wait());
    // Called from outside the worker, so nothing can run after it returns and the record is final.
    executor.Stop();
    executor.Post([&] { ran.add(4); }, 0);  // Dropped after Stop.
    // 99 was removed by Cancel, 3 dropped by the Stop inside the task, and 4 posted too late.
    EXPECT_EQ((std::vector<int>{9, 2}), ran.values());
}

TEST(ControlExecutorTest, PostAfterStopIsDropped) {
    Events ran;
    ControlExecutor executor;
    executor.Stop();
    executor.Stop();
    executor.Post([&] { ran.add(1); }, 0);
    executor.Cancel(1);
    EXPECT_EQ(0u, ran.count());
}

}  // namespace

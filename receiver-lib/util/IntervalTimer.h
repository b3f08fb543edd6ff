#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace VeskUtil {

// Calls a function on its own thread once per interval until stopped. The
// interval is measured on the monotonic clock. The callback may call stop(),
// restart() or start(); the timer must not be destroyed from its callback.
// A subclass that overrides wait() must call stop() in its own destructor.
class IntervalTimer {
public:
    IntervalTimer(int intervalMs, std::function<void()> callback);
    virtual ~IntervalTimer();

    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    // Starts the worker; does nothing while running.
    void start();
    // Ends the worker and joins it (from the callback: ends it after the callback returns).
    void stop();
    // Abandons the current interval; a full new one begins without a callback.
    void restart();
    bool isRunning() const;
    // Applies from the next wait on; an interval below 1 ends the worker there.
    void updateIntervalMs(int ms);

protected:
    // Waits one interval; returns whether the timer is still running.
    virtual bool wait(int ms);
    // The worker's body.
    void run();

private:
    // Joins the worker under mJoinLock unless the timer runs again (a start on
    // another thread won); undoes the caller's count in mJoinWaiters. The join
    // lock is returned held only when the worker was joined.
    std::unique_lock<std::mutex> joinStoppedWorker();

    bool mRunning;                         // Guarded by mLock. True from start to stop.
    const std::function<void()> mCallback; // Called once per elapsed interval.
    std::atomic<int> mIntervalMs;          // Written by any thread, read by the worker.
    std::thread mWorker;                   // Guarded by mJoinLock. Runs run().
    std::condition_variable mWakeUp;       // Ends a wait early.
    mutable std::mutex mLock;              // Guards the fields marked so.
    bool mRestartRequested;                // Guarded by mLock. Set by restart, consumed by the worker.
    std::thread::id mWorkerId;             // Guarded by mLock. The live worker's id, else none.
    int mJoinWaiters;                      // Guarded by mLock. Threads about to join the worker.
    std::mutex mJoinLock;                  // Serialises starting and joining the worker.
};

}  // namespace VeskUtil

#include "IntervalTimer.h"

#include <chrono>
#include <utility>

namespace VeskUtil {

IntervalTimer::IntervalTimer(int intervalMs, std::function<void()> callback)
    : mRunning(false),
      mCallback(std::move(callback)),
      mIntervalMs(intervalMs),
      mRestartRequested(false),
      mJoinWaiters(0) {}

IntervalTimer::~IntervalTimer() { stop(); }

void IntervalTimer::start() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (mRunning) return;
        if (mWorkerId == std::this_thread::get_id()) {
            // Stopped and started again from the callback: the worker carries
            // on, unless another thread is already waiting to join it.
            if (mJoinWaiters == 0) {
                mRestartRequested = false;
                mRunning = true;
            }
            return;
        }
        ++mJoinWaiters;
    }
    // A worker that ended (stopped from its callback, or an interval below 1)
    // is joined first; it cannot start itself again while we wait.
    const std::unique_lock<std::mutex> joinHold = joinStoppedWorker();
    if (!joinHold.owns_lock()) return;
    std::lock_guard<std::mutex> hold(mLock);
    mRestartRequested = false;
    mRunning = true;
    mWorker = std::thread(&IntervalTimer::run, this);
}

std::unique_lock<std::mutex> IntervalTimer::joinStoppedWorker() {
    std::unique_lock<std::mutex> joinHold(mJoinLock);
    bool running;
    {
        std::lock_guard<std::mutex> hold(mLock);
        running = mRunning;
        if (running) --mJoinWaiters;
    }
    if (running) {
        // A start on another thread came in between and won.
        joinHold.unlock();
        return joinHold;
    }
    if (mWorker.joinable()) mWorker.join();
    std::lock_guard<std::mutex> hold(mLock);
    --mJoinWaiters;
    return joinHold;
}

void IntervalTimer::stop() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mRunning = false;
        // From the callback: the worker ends once the callback returns.
        if (mWorkerId == std::this_thread::get_id()) return;
        ++mJoinWaiters;
    }
    mWakeUp.notify_all();
    joinStoppedWorker();
}

void IntervalTimer::restart() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mRestartRequested = true;
    }
    mWakeUp.notify_all();
}

bool IntervalTimer::isRunning() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mRunning;
}

void IntervalTimer::updateIntervalMs(int ms) { mIntervalMs.store(ms); }

bool IntervalTimer::wait(int ms) {
    if (ms < 1) return false;
    std::unique_lock<std::mutex> hold(mLock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (mRunning && !mRestartRequested) {
        if (mWakeUp.wait_until(hold, deadline) == std::cv_status::timeout) break;
    }
    return mRunning;
}

void IntervalTimer::run() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mWorkerId = std::this_thread::get_id();
    }
    while (wait(mIntervalMs.load())) {
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (!mRunning) break;
            const bool restarted = mRestartRequested;
            mRestartRequested = false;
            if (restarted) continue;
        }
        if (mCallback) mCallback();
    }
    std::lock_guard<std::mutex> hold(mLock);
    mWorkerId = std::thread::id();
}

}  // namespace VeskUtil

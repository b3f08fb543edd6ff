#include "Timer.h"

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "VeskLog.h"

namespace libmiravo {

namespace {

std::atomic<ITimerDriver*> gDriver{nullptr};

}  // namespace

// The driver is picked up once here, so setDriver() affects only timers created afterwards. Any
// mode other than kOneShot is periodic.
Timer::Timer(unsigned int id, unsigned int periodMs, ITimerCallback* callback, int mode)
    : mId(id),
      mCallback(callback),
      mOneShot(mode == kOneShot),
      mDriver(gDriver.load()),
      mPeriodMs(periodMs),
      mRunning(false),
      mInCallback(false),
      mStoppers(0),
      mQuit(false) {
    if (mDriver != nullptr) mDriver->timerCreated(this);
}

Timer::~Timer() {
    if (mDriver != nullptr) mDriver->timerDestroyed(this);
    {
        std::unique_lock<std::mutex> hold(mLock);
        if (inOwnCallback()) {
            veskLog("timer %u destroyed from its own callback", mId);
            std::abort();
        }
        mRunning = false;
        mQuit = true;
        mChanged.notify_all();
        // With a driver the callback runs on a thread that the join below does not cover, so its
        // end is awaited here.
        mChanged.wait(hold, [this] { return !mInCallback; });
    }
    if (mWorker.joinable()) mWorker.join();
}

void Timer::setDriver(ITimerDriver* driver) {
    gDriver.store(driver);
}

bool Timer::start(unsigned int periodMs) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mQuit || (inOwnCallback() && mStoppers > 0)) return false;
    if (periodMs != 0) mPeriodMs = periodMs;
    mRunning = true;
    mDeadline = Clock::now() + std::chrono::milliseconds(mPeriodMs);
    if (mDriver == nullptr && !mWorker.joinable()) {
        try {
            mWorker = std::thread(&Timer::worker, this);
        } catch (const std::system_error& e) {
            mRunning = false;
            veskLog("timer %u: no thread: %s", mId, e.what());
            return false;
        }
    }
    mChanged.notify_all();
    return true;
}

void Timer::stop() {
    std::unique_lock<std::mutex> hold(mLock);
    mRunning = false;
    mChanged.notify_all();
    // Waiting inside the own callback would never end. Other callers wait, so no callback is in
    // progress when the wait ends.
    if (!mInCallback || inOwnCallback()) return;
    ++mStoppers;
    mChanged.wait(hold, [this] { return !mInCallback; });
    --mStoppers;
}

void Timer::endThread() {
    std::thread worker;
    {
        std::unique_lock<std::mutex> hold(mLock);
        mRunning = false;
        mChanged.notify_all();
        if (inOwnCallback() || mQuit) return;
        mQuit = true;
        mChanged.wait(hold, [this] { return !mInCallback; });
        worker = std::move(mWorker);
    }
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> hold(mLock);
    mQuit = false;
}

bool Timer::isRunning() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mRunning;
}

unsigned int Timer::periodMs() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mPeriodMs;
}

void Timer::beginCallback() {
    // Cleared before the callback, so that a start() made inside it stays in force.
    if (mOneShot) mRunning = false;
    mInCallback = true;
    mCallbackThread = std::this_thread::get_id();
}

void Timer::endCallback() {
    mInCallback = false;
    mCallbackThread = std::thread::id();
    mChanged.notify_all();
}

bool Timer::fire() {
    std::unique_lock<std::mutex> hold(mLock);
    // Refuses a second expiry while a callback is still in progress.
    if (mDriver == nullptr || !mRunning || mInCallback) return false;
    beginCallback();
    hold.unlock();
    if (mCallback != nullptr) mCallback->onTimer(mId);
    hold.lock();
    endCallback();
    return true;
}

void Timer::worker() {
    std::unique_lock<std::mutex> hold(mLock);
    while (!mQuit) {
        if (!mRunning) {
            mChanged.wait(hold);
            continue;
        }
        Clock::time_point now = Clock::now();
        if (now < mDeadline) {
            // Also woken by start() and stop(); the loop then reads the state and deadline afresh.
            mChanged.wait_until(hold, mDeadline);
            continue;
        }
        // A period of 0 still leaves the other threads a millisecond.
        Clock::duration period = std::chrono::milliseconds(mPeriodMs > 0 ? mPeriodMs : 1);
        // Counted from the old deadline, so small delays do not add up. With period 100 and
        // deadline 1000, running at 1030 gives 1100; running at 1250 also gives 1100, already
        // past, so the next line makes it 1350.
        mDeadline += period;
        if (mDeadline <= now) mDeadline = now + period;  // Late: no burst of expiries.
        beginCallback();
        hold.unlock();
        if (mCallback != nullptr) mCallback->onTimer(mId);
        hold.lock();
        endCallback();
    }
}

}  // namespace libmiravo

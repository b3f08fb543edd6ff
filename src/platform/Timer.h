#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace libmiravo {

class Timer;

// Receives the expiries of the timers it was given to.
class ITimerCallback {
public:
    // Runs on the timer's own thread (or, for a hand-driven timer, on the thread that fires it).
    virtual void onTimer(unsigned int id) = 0;

protected:
    ~ITimerCallback() = default;
};

// Test seam: while a driver is installed, timers created from then on run no thread of their
// own; they expire only when the driver calls fire() on them.
class ITimerDriver {
public:
    virtual void timerCreated(Timer* timer) = 0;
    virtual void timerDestroyed(Timer* timer) = 0;

protected:
    ~ITimerDriver() = default;
};

// A repeating or one-shot timer with a numeric id and one thread of its own (created at the
// first start, parked while stopped, joined by the destructor). Every operation but the
// destructor may be called from any thread, the timer's own callback included. After stop()
// returns, no callback starts any more; a stop from another thread waits for a callback in
// progress, so it must not be called while holding a lock that the callback takes.
class Timer {
public:
    enum Mode { kRepeating = 0, kOneShot = 1 };

    Timer(unsigned int id, unsigned int periodMs, ITimerCallback* callback, int mode = kRepeating);
    // Stops the timer and ends its thread; never from its own callback.
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // (Re)arms the timer: the first expiry comes one period from now. `periodMs` 0 keeps the
    // period given at construction, any other value replaces it. From the callback, a start
    // loses against a stop another thread has begun. False when no thread could be started.
    bool start(unsigned int periodMs = 0);
    void stop();
    // stop(), then ends the thread (a later start makes a new one); from the timer's own
    // callback, only stop(). A start on another thread meanwhile is refused.
    void endThread();
    bool isRunning() const;
    unsigned int id() const { return mId; }
    unsigned int periodMs() const;

    // Installs (or, with null, removes) the test driver for timers created afterwards.
    static void setDriver(ITimerDriver* driver);
    // Hand-driven timers only: one expiry on the calling thread when the timer runs (a one-shot
    // timer stops first); false when it does not run or has a thread of its own.
    bool fire();

private:
    using Clock = std::chrono::steady_clock;

    void worker();
    // Under mLock: the calling thread is running this timer's callback.
    bool inOwnCallback() const {
        return mInCallback && mCallbackThread == std::this_thread::get_id();
    }
    // Under mLock: marks a callback begun, and ended, on the calling thread.
    void beginCallback();
    void endCallback();

    const unsigned int mId;           // Handed to the callback.
    ITimerCallback* const mCallback;  // Not owned; may be null (then expiries do nothing).
    const bool mOneShot;              // Stops itself before its one expiry.
    ITimerDriver* const mDriver;      // Not owned; set for a hand-driven timer.

    mutable std::mutex mLock;          // Guards every field below.
    std::condition_variable mChanged;  // Wakes the worker and stoppers.
    unsigned int mPeriodMs;            // Current period.
    bool mRunning;                     // Armed.
    Clock::time_point mDeadline;       // Next expiry while armed.
    bool mInCallback;                  // A callback is in progress.
    int mStoppers;                     // Threads in stop() waiting for a callback to end.
    bool mQuit;                        // Set by the destructor, endThread: the worker ends.
    std::thread::id mCallbackThread;   // Thread running the callback in progress.
    std::thread mWorker;               // Created by the first start of a threaded timer.
};

}  // namespace libmiravo

#pragma once

#include <mutex>
#include <vector>

#include "Timer.h"

// Hand-driven platform timers: while one lives, every libmiravo::Timer created runs no thread
// and expires only through fire(). Create it before the objects that own timers, destroy it
// after them. Only one may live at a time.
class ManualTimerDriver final : public libmiravo::ITimerDriver {
public:
    ManualTimerDriver();
    ~ManualTimerDriver();

    ManualTimerDriver(const ManualTimerDriver&) = delete;
    ManualTimerDriver& operator=(const ManualTimerDriver&) = delete;

    // One expiry of every running timer with `id`, on the calling thread; how many expired.
    // The callbacks must not create or destroy timers.
    int fire(unsigned int id);
    // True when some timer with `id` runs.
    bool isRunning(unsigned int id) const;
    // Timers with `id` that exist.
    int count(unsigned int id) const;
    // Period of the first timer with `id` (as its last start set it); 0 when there is none.
    unsigned int periodMs(unsigned int id) const;

    void timerCreated(libmiravo::Timer* timer) override;
    void timerDestroyed(libmiravo::Timer* timer) override;

private:
    mutable std::mutex mLock;                // Guards mTimers; held while firing.
    std::vector<libmiravo::Timer*> mTimers;  // Not owned; the timers alive.
};

#include "ManualTimerDriver.h"

#include <algorithm>

ManualTimerDriver::ManualTimerDriver() {
    libmiravo::Timer::setDriver(this);
}

ManualTimerDriver::~ManualTimerDriver() {
    libmiravo::Timer::setDriver(nullptr);
}

int ManualTimerDriver::fire(unsigned int id) {
    std::lock_guard<std::mutex> hold(mLock);
    int fired = 0;
    for (libmiravo::Timer* timer : mTimers) {
        if (timer->id() == id && timer->fire()) ++fired;
    }
    return fired;
}

bool ManualTimerDriver::isRunning(unsigned int id) const {
    std::lock_guard<std::mutex> hold(mLock);
    return std::any_of(mTimers.begin(), mTimers.end(), [id](libmiravo::Timer* timer) {
        return timer->id() == id && timer->isRunning();
    });
}

int ManualTimerDriver::count(unsigned int id) const {
    std::lock_guard<std::mutex> hold(mLock);
    return static_cast<int>(
        std::count_if(mTimers.begin(), mTimers.end(),
                      [id](libmiravo::Timer* timer) { return timer->id() == id; }));
}

unsigned int ManualTimerDriver::periodMs(unsigned int id) const {
    std::lock_guard<std::mutex> hold(mLock);
    for (libmiravo::Timer* timer : mTimers) {
        if (timer->id() == id) return timer->periodMs();
    }
    return 0;
}

void ManualTimerDriver::timerCreated(libmiravo::Timer* timer) {
    std::lock_guard<std::mutex> hold(mLock);
    mTimers.push_back(timer);
}

void ManualTimerDriver::timerDestroyed(libmiravo::Timer* timer) {
    std::lock_guard<std::mutex> hold(mLock);
    mTimers.erase(std::remove(mTimers.begin(), mTimers.end(), timer), mTimers.end());
}

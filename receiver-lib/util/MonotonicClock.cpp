/*
 * Reads the monotonic clock for time stamps and sleeps on it, so changes to the wall clock affect
 * neither. A simulated time replaces the millisecond reading only.
 */
#include "MonotonicClock.h"

#include <cerrno>
#include <ctime>

namespace VeskUtil {

std::atomic<int64_t> MonotonicClock::sSimulatedTime(-1);

int64_t MonotonicClock::GetCurrentMonoTimeMs() {
    const int64_t simulated = sSimulatedTime.load();
    if (simulated >= 0) return simulated;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Rounds down: 2 s and 345,678,901 ns give 2345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t MonotonicClock::GetCurrentMonoTimeNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void MonotonicClock::SetSimulatedTimeMs(int64_t ms) { sSimulatedTime.store(ms < 0 ? -1 : ms); }

int msleep(unsigned int ms) {
    // Split because tv_nsec must stay below one second: 2500 ms becomes 2 s and 500,000,000 ns.
    struct timespec request;
    request.tv_sec = static_cast<time_t>(ms / 1000);
    request.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    struct timespec remaining;
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
    return 0;
}

}  // namespace VeskUtil

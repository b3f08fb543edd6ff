#pragma once

#include <atomic>
#include <cstdint>

namespace VeskUtil {

// The one source of time stamps. Static only.
class MonotonicClock {
public:
    MonotonicClock() = delete;

    // Simulated time when one is set (>= 0), else CLOCK_MONOTONIC in ms.
    static int64_t GetCurrentMonoTimeMs();
    // CLOCK_MONOTONIC_COARSE in ns; never simulated.
    static int64_t GetCurrentMonoTimeNs();
    // Pins GetCurrentMonoTimeMs to `ms`; a negative value switches that off.
    static void SetSimulatedTimeMs(int64_t ms);

private:
    static std::atomic<int64_t> sSimulatedTime;  // -1 = none. Read and written from any thread.
};

// Sleeps `ms` milliseconds on the monotonic clock, resuming after signals. Returns 0.
int msleep(unsigned int ms);

}  // namespace VeskUtil

#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace bench {

// The steady clock in nanoseconds.
int64_t steadyNs();

// Matches frames at the receiving end to the phone's writes: the phone notes when it writes
// each data message, by index; the i-th arrival of the frame size is the i-th write's frame
// (the link keeps the order). Other sizes (codec configuration) are not counted. Thread-safe.
class FrameClock {
public:
    // A new session of frames of `frameBytes`; forgets the last one.
    void begin(size_t frameBytes);
    // Phone thread: data message `index` is being written at `ns`.
    void written(size_t index, int64_t ns);
    // Receiving thread: a frame of `length` bytes arrived now.
    void arrived(size_t length);

    struct Session {
        std::vector<int64_t> latencies;  // Arrival minus write of each frame, ns.
        double seconds = 0;              // First write to last arrival.
        int64_t firstArrivalNs = 0;
    };
    // False unless exactly `frames` frames arrived, each with its write.
    bool session(size_t frames, Session* out) const;

private:
    mutable std::mutex mLock;  // Guards everything below.
    size_t mFrameBytes = 0;
    std::vector<int64_t> mWrites;    // Phone's write time by data message index.
    std::vector<int64_t> mArrivals;  // Arrival of each frame, in order.
};

// The p-th percentile (0..1, nearest rank) of the values; 0 if there are none.
double percentile(std::vector<int64_t> values, double p);

// Frame sessions summed over a benchmark's iterations.
struct FrameRuns {
    // One session: its duration, each frame's latency (ns) and the bytes it delivered.
    void add(double sessionSeconds, const std::vector<int64_t>& frameLatenciesNs, uint64_t bytes);
    // Items and bytes processed, fps and the latency p50, p99 and maximum as counters.
    void report(benchmark::State& state) const;

    std::vector<int64_t> latencies;
    double seconds = 0;
    size_t delivered = 0;
    uint64_t bytes = 0;
};

}  // namespace bench

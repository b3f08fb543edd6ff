#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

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

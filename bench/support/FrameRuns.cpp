#include "FrameRuns.h"

#include <algorithm>

namespace bench {

double percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t last = values.size() - 1;
    const size_t at = std::min(last, static_cast<size_t>(p * static_cast<double>(last) + 0.5));
    return static_cast<double>(values[at]);
}

void FrameRuns::add(double sessionSeconds, const std::vector<int64_t>& frameLatenciesNs,
                    uint64_t sessionBytes) {
    seconds += sessionSeconds;
    delivered += frameLatenciesNs.size();
    bytes += sessionBytes;
    latencies.insert(latencies.end(), frameLatenciesNs.begin(), frameLatenciesNs.end());
}

void FrameRuns::report(benchmark::State& state) const {
    if (seconds <= 0) return;
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["fps"] = static_cast<double>(delivered) / seconds;
    state.counters["latency_p50_us"] = percentile(latencies, 0.5) / 1e3;
    state.counters["latency_p99_us"] = percentile(latencies, 0.99) / 1e3;
    state.counters["latency_max_us"] = percentile(latencies, 1.0) / 1e3;
}

}  // namespace bench

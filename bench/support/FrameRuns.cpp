/*
 * Times frames from write to arrival and sums the sessions into benchmark counters. A FrameClock
 * session starts with begin(), collects written() and arrived() from two threads under one lock,
 * and is read by session(); FrameRuns then pools the results for report().
 */
#include "FrameRuns.h"

#include <algorithm>
#include <chrono>

namespace bench {

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void FrameClock::begin(size_t frameBytes) {
    std::lock_guard<std::mutex> hold(mLock);
    mFrameBytes = frameBytes;
    mWrites.clear();
    mArrivals.clear();
}

void FrameClock::written(size_t index, int64_t ns) {
    std::lock_guard<std::mutex> hold(mLock);
    // Indexes skipped so far are filled with 0 until their own write is noted.
    if (mWrites.size() <= index) mWrites.resize(index + 1);
    mWrites[index] = ns;
}

void FrameClock::arrived(size_t length) {
    // Taken before the lock, so waiting for it does not count as latency.
    const int64_t now = steadyNs();
    std::lock_guard<std::mutex> hold(mLock);
    if (length == mFrameBytes) mArrivals.push_back(now);
}

bool FrameClock::session(size_t frames, Session* out) const {
    std::lock_guard<std::mutex> hold(mLock);
    if (frames == 0 || mArrivals.size() != frames || mWrites.size() < frames) return false;
    out->latencies.clear();
    for (size_t i = 0; i < frames; ++i) out->latencies.push_back(mArrivals[i] - mWrites[i]);
    out->seconds = static_cast<double>(mArrivals.back() - mWrites.front()) / 1e9;
    out->firstArrivalNs = mArrivals.front();
    return true;
}

double percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t last = values.size() - 1;
    // Adding 0.5 rounds to the nearest index: for 10 values, p = 0.5 gives 5 and p = 0.99 gives 9.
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
    // Prevents a division by zero; without a completed session no counters are set.
    if (seconds <= 0) return;
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["fps"] = static_cast<double>(delivered) / seconds;
    state.counters["latency_p50_us"] = percentile(latencies, 0.5) / 1e3;
    state.counters["latency_p99_us"] = percentile(latencies, 0.99) / 1e3;
    state.counters["latency_max_us"] = percentile(latencies, 1.0) / 1e3;
}

}  // namespace bench

/*
 * On each timer tick the current time is stored as a pending ping, the oldest pending one is
 * checked against the timeout, the collected latencies are judged and a ping carrying the stored
 * time is sent. That time is both the ping's identity and its start: pingResponseCallback looks it
 * up and subtracts it from the present to get a latency. mLock guards the lists and most settings,
 * and the controller is called only after it is released. The callbacks must be set before start,
 * because the pointer has no lock.
 */
#include "PingService.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "MonotonicClock.h"
#include "VeskLog.h"

namespace VeskService {

PingService::PingService(int intervalMs, int timeoutMs, int highLatencyThresholdMs,
                         int trackedPingCount)
    : mIntervalMs(intervalMs),
      mTimeoutMs(timeoutMs),
      mHighLatencyThresholdMs(highLatencyThresholdMs),
      mTrackedPingCount(trackedPingCount),
      mTimer(intervalMs, [this] { heartBeat(); }) {}

PingService::~PingService() { shutdown(); }

void PingService::setControllerCallbacks(IPingControllerCallbacks* callbacks) {
    mCallbacks = callbacks;
}

void PingService::start() {
    // Cleared before the timer runs; a flag left from an earlier shutdown would make a heartbeat
    // that reports a timeout return without sending its ping.
    mShutdown.store(false);
    mTimer.start();
}

void PingService::shutdown() {
    // Set before the timer is stopped, so that a heartbeat whose error report led here sees it on
    // return.
    mShutdown.store(true);
    mTimer.stop();
}

namespace {

// The wire values are uint32; only those that fit an int are taken.
bool fitsInt(uint32_t value, const char* name) {
    // A larger value would turn negative in the cast to int: 2147483648 would become -2147483648.
    if (value <= static_cast<uint32_t>(INT32_MAX)) return true;
    veskLog("Ignoring ping setting %s=%u: out of range", name, value);
    return false;
}

}  // namespace

void PingService::applyConnectionConfiguration(const vesk::ConnectionConfiguration& config) {
    // Absent fields leave their settings as they are, and an out-of-range field is skipped without
    // holding up the others.
    if (!config.has_ping_configuration()) return;
    const vesk::PingConfiguration& ping = config.ping_configuration();
    if (ping.has_tracked_ping_count() && fitsInt(ping.tracked_ping_count(), "tracked_ping_count")) {
        setTrackedPingCount(static_cast<int>(ping.tracked_ping_count()));
    }
    if (ping.has_high_latency_threshold_ms() &&
        fitsInt(ping.high_latency_threshold_ms(), "high_latency_threshold_ms")) {
        setHighLatencyThresholdMs(static_cast<int>(ping.high_latency_threshold_ms()));
    }
    if (ping.has_interval_ms() && fitsInt(ping.interval_ms(), "interval_ms")) {
        setIntervalMs(static_cast<int>(ping.interval_ms()));
    }
    if (ping.has_timeout_ms() && fitsInt(ping.timeout_ms(), "timeout_ms")) {
        setTimeoutMs(static_cast<int>(ping.timeout_ms()));
    }
}

vesk::ConnectionConfiguration PingService::getConnectionConfiguration() {
    vesk::ConnectionConfiguration config;
    vesk::PingConfiguration* ping = config.mutable_ping_configuration();
    std::lock_guard<std::mutex> hold(mLock);
    // Every stored value is 0..INT32_MAX.
    ping->set_timeout_ms(static_cast<uint32_t>(std::max(mTimeoutMs, 0)));
    ping->set_interval_ms(static_cast<uint32_t>(std::max(mIntervalMs.load(), 0)));
    ping->set_high_latency_threshold_ms(static_cast<uint32_t>(std::max(mHighLatencyThresholdMs, 0)));
    ping->set_tracked_ping_count(static_cast<uint32_t>(std::max(mTrackedPingCount, 0)));
    return config;
}

void PingService::heartBeat() {
    int64_t now = VeskUtil::MonotonicClock::GetCurrentMonoTimeMs();
    {
        std::lock_guard<std::mutex> hold(mLock);
        // With 256 pending, the second entry goes and the new one makes it 256 again. The first
        // must survive, or a dead link with a long timeout would never appear old enough. An
        // answer to a forgotten ping is reported as not pending.
        if (mPendingPings.size() >= kMaxPendingPings) {
            mPendingPings.erase(std::next(mPendingPings.begin()));
        }
        mPendingPings.push_back(now);
    }
    // Takes mLock itself, and std::mutex is not recursive, so the block above has to end first. If
    // the host keeps the service running, the report repeats on later heartbeats while the oldest
    // ping stays overdue.
    if (detectPingTimeout(now)) {
        veskLog("unrecoverable error, ping timeout!");
        if (mCallbacks != nullptr) mCallbacks->unrecoverableError(vesk::STATUS_PING_TIMEOUT);
        // The host may have shut the service down from inside the report: send nothing more.
        if (mShutdown.load()) return;
    }
    detectHighLatency();
    if (mCallbacks != nullptr) mCallbacks->sendPingRequest(now, false);
}

bool PingService::detectPingTimeout(int64_t now) {
    std::lock_guard<std::mutex> hold(mLock);
    bool clockJump = false;
    if (mLastHeartbeat >= 1) {
        int64_t delta = now - mLastHeartbeat;
        // Widened before multiplying, since a large interval times 10 would overflow an int. With
        // an interval of 1000 ms, a gap of 12000 exceeds the limit of 10000 and clears the list,
        // the entry just added included.
        int64_t limit = static_cast<int64_t>(mIntervalMs.load()) * 10;
        if (delta < 0 || delta > limit) {
            veskLog("Detected clock jump: delta=%lld ms, clearing pending pings",
                    static_cast<long long>(delta));
            mPendingPings.clear();
            clockJump = true;
        }
    }
    mLastHeartbeat = now;
    if (clockJump || mPendingPings.empty()) return false;
    // Strictly greater: with a timeout of 5000 and an oldest ping at 1000, time 6000 is still in
    // order and 6001 is a timeout.
    return now - mPendingPings.front() > static_cast<int64_t>(mTimeoutMs);
}

void PingService::detectHighLatency() {
    std::vector<int> latencies;
    int threshold;
    {
        std::lock_guard<std::mutex> hold(mLock);
        // No verdict until the window is full. The clamp keeps a negative count from becoming a
        // huge size_t.
        if (mTrackedLatencies.size() < static_cast<size_t>(std::max(mTrackedPingCount, 0))) return;
        latencies.assign(mTrackedLatencies.begin(), mTrackedLatencies.end());
        threshold = mHighLatencyThresholdMs;
    }
    // A mixed window changes nothing, which keeps single outliers from toggling the report. With a
    // threshold of 200, {200, 300} is high, {300, 100} is neither and {100, 150} is normal.
    bool allHigh = std::all_of(latencies.begin(), latencies.end(),
                               [threshold](int l) { return l >= threshold; });
    bool allNormal = std::all_of(latencies.begin(), latencies.end(),
                                 [threshold](int l) { return l < threshold; });
    if (allHigh && !mHighLatencyReported) {
        mHighLatencyReported = true;
        if (mCallbacks != nullptr) mCallbacks->onHighLatency(latencies);
    } else if (allNormal && mHighLatencyReported) {
        mHighLatencyReported = false;
        if (mCallbacks != nullptr) mCallbacks->onNormalLatency(latencies);
    }
}

bool PingService::pingResponseCallback(int64_t timestamp) {
    int64_t now = VeskUtil::MonotonicClock::GetCurrentMonoTimeMs();
    std::lock_guard<std::mutex> hold(mLock);
    size_t before = mPendingPings.size();
    mPendingPings.remove(timestamp);
    // An unchanged size means the timestamp was unknown or already answered, so a duplicate
    // response adds no latency.
    if (mPendingPings.size() == before) return false;
    int64_t latency = now - timestamp;
    latency = std::max<int64_t>(std::min<int64_t>(latency, INT32_MAX), INT32_MIN);
    mTrackedLatencies.push_back(static_cast<int>(latency));
    while (mTrackedLatencies.size() > static_cast<size_t>(std::max(mTrackedPingCount, 1))) {
        mTrackedLatencies.pop_front();
    }
    return true;
}

int PingService::getIntervalMs() const { return mIntervalMs.load(); }

void PingService::setIntervalMs(int ms) {
    // Both copies must change together: the timer uses its own for the period, while
    // detectPingTimeout derives the clock jump limit from this one.
    mIntervalMs.store(ms);
    mTimer.updateIntervalMs(ms);
}

int PingService::getTimeoutMs() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mTimeoutMs;
}

void PingService::setTimeoutMs(int ms) {
    std::lock_guard<std::mutex> hold(mLock);
    mTimeoutMs = ms;
}

int PingService::getHighLantecyThresholdMs() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mHighLatencyThresholdMs;
}

void PingService::setHighLatencyThresholdMs(int ms) {
    std::lock_guard<std::mutex> hold(mLock);
    mHighLatencyThresholdMs = ms;
}

int PingService::getTrackedPingCount() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mTrackedPingCount;
}

void PingService::setTrackedPingCount(int count) {
    if (count < 1 || count > kMaxTrackedPingCount) {
        veskLog("Ignoring tracked ping count %d: allowed 1..%d", count, kMaxTrackedPingCount);
        return;
    }
    // The count and the list change under one lock. Going from 10 to 3 drops the seven oldest
    // latencies of a full window; a higher count delays the next verdict until enough responses
    // have arrived.
    std::lock_guard<std::mutex> hold(mLock);
    mTrackedPingCount = count;
    while (mTrackedLatencies.size() > static_cast<size_t>(count)) mTrackedLatencies.pop_front();
}

size_t PingService::pendingPingCount() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mPendingPings.size();
}

}  // namespace VeskService

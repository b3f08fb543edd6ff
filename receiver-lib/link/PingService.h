#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "IPingControllerCallbacks.h"
#include "IPingService.h"
#include "IntervalTimer.h"
#include "protos.pb.h"

namespace VeskService {

// Sends a ping every interval through the controller, declares the link dead when the
// oldest unanswered ping is older than the timeout, and reports once when all tracked
// latencies are high and once when they are normal again.
class PingService : public IPingService {
public:
    // Most unanswered pings remembered; beyond it the second-oldest is forgotten, so the
    // oldest still decides the timeout.
    static constexpr size_t kMaxPendingPings = 256;
    // Largest tracked ping count the phone may set.
    static constexpr int kMaxTrackedPingCount = 1000;

    PingService(int intervalMs, int timeoutMs, int highLatencyThresholdMs, int trackedPingCount);
    ~PingService() override;

    void applyConnectionConfiguration(const vesk::ConnectionConfiguration& config) override;
    vesk::ConnectionConfiguration getConnectionConfiguration() override;
    void setControllerCallbacks(IPingControllerCallbacks* callbacks) override;
    void start() override;
    // Safe from the timer thread itself (the timer then ends after the heartbeat).
    void shutdown() override;
    bool pingResponseCallback(int64_t timestamp) override;

    // One heartbeat; the timer calls it every interval.
    void heartBeat();

    int getIntervalMs() const;
    void setIntervalMs(int ms);
    int getTimeoutMs() const;
    void setTimeoutMs(int ms);
    int getHighLantecyThresholdMs() const;
    void setHighLatencyThresholdMs(int ms);
    int getTrackedPingCount() const;
    // Counts below 1 or above kMaxTrackedPingCount are ignored with a log line.
    void setTrackedPingCount(int count);
    size_t pendingPingCount() const;

private:
    // True when the oldest pending ping has timed out.
    bool detectPingTimeout(int64_t now);
    void detectHighLatency();

    IPingControllerCallbacks* mCallbacks = nullptr;  // Unowned (the controller); set once.
    std::atomic<int> mIntervalMs;         // Written on the reader thread, read by the timer.
    int mTimeoutMs;                       // Guarded by mLock.
    int mHighLatencyThresholdMs;          // Guarded by mLock.
    int mTrackedPingCount;                // Guarded by mLock.
    bool mHighLatencyReported = false;    // Timer thread only.
    std::atomic<bool> mShutdown{false};   // Set by shutdown, cleared by start; any thread.
    int64_t mLastHeartbeat = 0;           // Guarded by mLock; monotonic ms, 0 = none yet.
    mutable std::mutex mLock;             // Guards the fields marked so.
    std::list<int64_t> mPendingPings;     // Guarded by mLock; sent, unanswered, oldest first.
    std::list<int> mTrackedLatencies;     // Guarded by mLock; latest latencies, oldest first.
    VeskUtil::IntervalTimer mTimer;       // Calls heartBeat; last member, stopped first.
};

}  // namespace VeskService

/*
 * Refills the bucket from elapsed time on each request, so no timer is needed.
 */
#include "TokenBucketThrottle.h"

#include <algorithm>

#include "MonotonicClock.h"

TokenBucketThrottle::TokenBucketThrottle(int64_t rate)
    : mTokensPerMs(static_cast<float>(static_cast<double>(rate) / 1000.0)),
      mCapacity(static_cast<float>(rate)),
      mTokens(1.0f),
      mLastRefill(VeskUtil::MonotonicClock::GetCurrentMonoTimeMs()) {}

void TokenBucketThrottle::refreshTokens() {
    int64_t now = VeskUtil::MonotonicClock::GetCurrentMonoTimeMs();
    float add = static_cast<float>(now - mLastRefill) * mTokensPerMs;
    // Without elapsed time mLastRefill stays put; fractions of a token are kept in mTokens.
    if (!(add > 0.0f)) return;
    mLastRefill = now;
    mTokens = std::min(mTokens + add, mCapacity);
}

bool TokenBucketThrottle::acquireToken() {
    refreshTokens();
    if (mTokens >= 1.0f) {
        mTokens -= 1.0f;
        return true;
    }
    return false;
}

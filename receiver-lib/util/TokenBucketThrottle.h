#pragma once

#include <cstdint>

#include "RateThrottler.h"

// Token bucket on the monotonic millisecond clock: starts with one token, refills
// rate / 1000 tokens per millisecond up to `rate` tokens.
class TokenBucketThrottle : public RateThrottler {
public:
    explicit TokenBucketThrottle(int64_t rate);

    bool acquireToken() override;
    void refreshTokens();

private:
    float mTokensPerMs;    // Refill per elapsed millisecond.
    float mCapacity;       // Most tokens the bucket holds.
    float mTokens;         // Tokens available now.
    int64_t mLastRefill;   // Monotonic ms of the last refill that added tokens.
};

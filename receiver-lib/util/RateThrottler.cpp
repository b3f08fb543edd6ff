/*
 * Maps a rate to a throttling policy, testing the two special values first so that neither reaches
 * the token bucket.
 */
#include "RateThrottler.h"

#include "AlwaysThrottle.h"
#include "NeverThrottle.h"
#include "TokenBucketThrottle.h"

std::unique_ptr<RateThrottler> RateThrottler::create(int64_t rate) {
    if (rate == 0) return std::unique_ptr<RateThrottler>(new NeverThrottle());
    if (rate == -1) return std::unique_ptr<RateThrottler>(new AlwaysThrottle());
    return std::unique_ptr<RateThrottler>(new TokenBucketThrottle(rate));
}

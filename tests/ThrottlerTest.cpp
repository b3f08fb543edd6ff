#include <gtest/gtest.h>

#include <memory>

#include "AlwaysThrottle.h"
#include "MonotonicClock.h"
#include "NeverThrottle.h"
#include "RateThrottler.h"
#include "TokenBucketThrottle.h"

using VeskUtil::MonotonicClock;

namespace {

// Pins the millisecond clock for the test's lifetime.
class SimulatedClock : public ::testing::Test {
protected:
    SimulatedClock() { set(100000); }
    ~SimulatedClock() override { MonotonicClock::SetSimulatedTimeMs(-1); }
    void set(int64_t ms) {
        mNow = ms;
        MonotonicClock::SetSimulatedTimeMs(ms);
    }
    void advance(int64_t ms) { set(mNow + ms); }
    // Grants in a row before the first refusal, at most `limit`.
    static int grantsInARow(RateThrottler* t, int limit = 1000) {
        int n = 0;
        while (n < limit && t->acquireToken()) ++n;
        return n;
    }
    int64_t mNow = 0;  // Simulated time.
};

}  // namespace

TEST_F(SimulatedClock, FactoryPicksTheKind) {
    auto never = RateThrottler::create(0);
    auto always = RateThrottler::create(-1);
    auto bucket = RateThrottler::create(5);
    EXPECT_NE(nullptr, dynamic_cast<NeverThrottle*>(never.get()));
    EXPECT_NE(nullptr, dynamic_cast<AlwaysThrottle*>(always.get()));
    EXPECT_NE(nullptr, dynamic_cast<TokenBucketThrottle*>(bucket.get()));
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(never->acquireToken());
        EXPECT_FALSE(always->acquireToken());
        advance(1000);
    }
}

TEST_F(SimulatedClock, TokenBucketCases) {
    struct Case {
        const char* name;
        int64_t rate;
        int64_t pauseMs;     // Before the second burst.
        int firstBurst;      // Grants in a row at construction time.
        int secondBurst;     // Grants in a row after the pause.
    };
    const Case cases[] = {
        {"rate 2, same millisecond", 2, 0, 1, 0},
        {"rate 2, after 499 ms", 2, 499, 1, 0},
        {"rate 2, after 500 ms", 2, 500, 1, 1},
        {"rate 10, a minute later", 10, 60000, 1, 10},
        {"rate -5 never refills", -5, 60000, 1, 0},
        {"rate -2 never refills", -2, 3600000, 1, 0},
        {"clock standing still", 1000, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set(100000);
        TokenBucketThrottle bucket(c.rate);
        EXPECT_EQ(c.firstBurst, grantsInARow(&bucket));
        advance(c.pauseMs);
        EXPECT_EQ(c.secondBurst, grantsInARow(&bucket));
    }
}

TEST_F(SimulatedClock, FractionalRefillsAddUp) {
    // Rate 1 asked every millisecond: the next grant comes after about a second.
    TokenBucketThrottle bucket(1);
    ASSERT_TRUE(bucket.acquireToken());
    int64_t start = mNow;
    int64_t grantedAt = -1;
    for (int i = 0; i < 2000 && grantedAt < 0; ++i) {
        advance(1);
        if (bucket.acquireToken()) grantedAt = mNow;
    }
    ASSERT_GE(grantedAt, 0);
    EXPECT_GE(grantedAt - start, 999);
    EXPECT_LE(grantedAt - start, 1002);
}

TEST_F(SimulatedClock, BackwardClockWaitsForTimeToCatchUp) {
    TokenBucketThrottle bucket(1);
    ASSERT_TRUE(bucket.acquireToken());
    advance(-5000);
    EXPECT_FALSE(bucket.acquireToken());
    advance(5000 + 1000);  // One second after the last refill.
    EXPECT_TRUE(bucket.acquireToken());
}

/*
 * Drives a line limiter at hand-picked times and checks which lines it writes and how many it
 * reports as left out. The first tests call onLine() directly with the time as an argument, so no
 * clock is involved. The later ones go through the logging macros while a fixture pins the
 * millisecond clock and moves it by hand, and they read the result back from a log capture. In
 * both, the left-out count rides on the next written line and then starts again from zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LogLimit.h"
#include "MonotonicClock.h"
#include "VeskLog.h"

using VeskUtil::LogLimit;
using VeskUtil::MonotonicClock;

namespace {

constexpr uint32_t kBurst = LogLimit::kBurst;
constexpr int64_t kSecond = LogLimit::kIntervalMs;

struct Step {
    int64_t at;        // Ms after the case's start.
    int lines;         // Lines at that moment.
    int written;       // How many of them are written.
    uint64_t leftOut;  // Count carried by the first one written.
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The first kBurst lines at the start.
Step burst() {
    return Step{0, static_cast<int>(kBurst), static_cast<int>(kBurst), 0};
}

}  // namespace

// In the second case five lines (three at 0 ms, two at 999 ms) are refused after the burst, so the
// line at kSecond carries 5. The other line at kSecond and the four just before 2 * kSecond make
// up the next 5. The pause case shows that a part of an interval is kept: 3.5 seconds give back
// three lines, and the next is due at 4 * kSecond, not a full second after the last one.
TEST(LogLimitTest, BurstThenOneASecondWithTheCountLeftOut) {
    // In the last case time jumps from 5 * kSecond back to 100. The interval then restarts at 100,
    // so the next line is due at kSecond + 100.
    const Case cases[] = {
        {"the first lines are all written", {{0, 1, 1, 0}, {1, 1, 1, 0}, {999, 8, 8, 0}}},
        {"past the burst one a second, with what was left out",
         {burst(),
          {0, 3, 0, 0},
          {999, 2, 0, 0},
          {kSecond, 2, 1, 5},
          {2 * kSecond - 1, 4, 0, 0},
          {2 * kSecond, 1, 1, 5}}},
        {"a pause gives back one line a second",
         {burst(),
          {3 * kSecond + 500, 4, 3, 0},
          {4 * kSecond - 1, 1, 0, 0},
          {4 * kSecond, 1, 1, 2}}},
        {"a long pause gives back the whole burst, not more",
         {burst(), {1, 1, 0, 0}, {60 * kSecond, kBurst + 1, kBurst, 1}, {61 * kSecond, 1, 1, 1}}},
        {"a clock set back counts from there",
         {{5 * kSecond, kBurst, kBurst, 0},
          {100, 1, 0, 0},
          {kSecond + 99, 1, 0, 0},
          {kSecond + 100, 1, 1, 2}}},
    };
    // The outcome never depends on the clock's magnitude.
    for (int64_t base : {int64_t{0}, int64_t{123456789}, int64_t{1} << 50}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", start " + std::to_string(base));
            LogLimit limit;
            for (const Step& step : c.steps) {
                int written = 0;
                // Stays 0 when the step writes no line, which matches the 0 such rows give as
                // leftOut.
                uint64_t firstLeftOut = 0;
                for (int i = 0; i < step.lines; ++i) {
                    const LogLimit::Decision d = limit.onLine(base + step.at);
                    if (!d.write) {
                        // A refused line reports nothing; it is added to the count of the next
                        // written one.
                        EXPECT_EQ(0u, d.leftOut);
                        continue;
                    }
                    if (written == 0) {
                        firstLeftOut = d.leftOut;
                    } else {
                        EXPECT_EQ(0u, d.leftOut) << "counted twice";
                    }
                    ++written;
                }
                EXPECT_EQ(step.written, written) << "at +" << step.at;
                EXPECT_EQ(step.leftOut, firstLeftOut) << "at +" << step.at;
            }
        }
    }
}

// A line every 10 ms for a minute: the burst, then exactly one a second, each with the 99
// left out since the one before.
TEST(LogLimitTest, SteadyFloodIsOneLineASecond) {
    LogLimit limit;
    int written = 0;
    uint64_t leftOut = 0;
    for (int64_t at = 0; at <= 60 * kSecond; at += 10) {
        const LogLimit::Decision d = limit.onLine(at);
        if (!d.write) continue;
        ++written;
        if (at >= kSecond) {
            EXPECT_EQ(0, at % kSecond) << at;
            // 100 lines fall at 0 to 990 ms and kBurst of them are written, which leaves 90. Each
            // later second loses 99 of its 100.
            EXPECT_EQ(at == kSecond ? 100u - kBurst : 99u, d.leftOut) << at;
        }
        leftOut += d.leftOut;
    }
    EXPECT_EQ(static_cast<int>(kBurst) + 60, written);
    // Both ends of the minute count, so 6001 lines come in: 70 written plus 90 + 59 * 99 = 5931
    // left out.
    EXPECT_EQ(6001u, written + leftOut);
}

TEST(LogLimitTest, TakeLeftOutForgetsThem) {
    LogLimit limit;
    for (uint32_t i = 0; i < kBurst + 3; ++i) limit.onLine(0);
    EXPECT_EQ(3u, limit.takeLeftOut());
    EXPECT_EQ(0u, limit.takeLeftOut());
    // Taking the count cleared it, so the next written line has nothing to carry.
    const LogLimit::Decision d = limit.onLine(kSecond);
    EXPECT_TRUE(d.write);
    EXPECT_EQ(0u, d.leftOut);
}

namespace {

// Pins the millisecond clock for the test's lifetime.
class LimitedLogTest : public ::testing::Test {
protected:
    LimitedLogTest() { MonotonicClock::SetSimulatedTimeMs(mNow); }
    // Ends the pinning, so a later test does not inherit the simulated time.
    ~LimitedLogTest() override { MonotonicClock::SetSimulatedTimeMs(-1); }
    void advance(int64_t ms) {
        mNow += ms;
        MonotonicClock::SetSimulatedTimeMs(mNow);
    }

    // The macro stands at one place in the source, so all calls of logA share one limit, whichever
    // loop or thread makes them.
    void logA(int i) { VESK_LOG_REPEATABLE("site a %d", i); }
    void logB(int i) { VESK_LOG_REPEATABLE("site b %d", i); }
    void traceA(int i) { VESK_TRACE_REPEATABLE("trace a %d", i); }

    int64_t mNow = 777;
    LogCapture mLog;  // Created after the clock is pinned: every site starts afresh.
};

}  // namespace

TEST_F(LimitedLogTest, FirstLinesUnchangedThenOneASecondWithTheCount) {
    for (int i = 0; i < 25; ++i) logA(i);
    for (int i = 0; i < 3; ++i) logB(i);  // Another site has its own limit.
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < kBurst; ++i) expected.push_back("site a " + std::to_string(i));
    for (int i = 0; i < 3; ++i) expected.push_back("site b " + std::to_string(i));
    EXPECT_EQ(expected, mLog.lines());

    advance(kSecond);
    logA(25);
    logA(26);
    EXPECT_EQ("site a 25 (15 more like this left out)", mLog.lines().back());
    EXPECT_EQ(expected.size() + 1, mLog.lines().size());

    // The end of a link reports what is still left out, once.
    VeskUtil::ReportLeftOutLogLines();
    // The report quotes the format string, not a formatted line. Site b left nothing out, so it
    // adds no line here.
    EXPECT_EQ("Left out 1 more log lines like \"site a %d\"", mLog.lines().back());
    EXPECT_EQ(expected.size() + 2, mLog.lines().size());
    VeskUtil::ReportLeftOutLogLines();
    EXPECT_EQ(expected.size() + 2, mLog.lines().size());
}

TEST_F(LimitedLogTest, TracesAreLimitedAlike) {
    for (int i = 0; i < 12; ++i) traceA(i);
    EXPECT_EQ(kBurst, mLog.traces().size());
    EXPECT_TRUE(mLog.lines().empty());
    advance(kSecond);
    traceA(12);
    EXPECT_EQ("trace a 12 (2 more like this left out)", mLog.traces().back());
}

TEST_F(LimitedLogTest, AFreshCaptureStartsEverySiteAgain) {
    for (int i = 0; i < 20; ++i) logA(i);
    mLog.clear();
    // The clock has not moved and ten lines were left out, yet this one is written without a
    // count: clearing the capture has reset the site.
    logA(20);
    EXPECT_EQ(std::vector<std::string>{"site a 20"}, mLog.lines());
}

// Threads share a site: every line is written or counted, none twice.
TEST_F(LimitedLogTest, ThreadsOnOneSiteLoseNoCount) {
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kLines; ++i) logA(i);
        });
    }
    // The clock stands still while the threads run, so no line is given back and exactly kBurst of
    // the 8000 are written.
    for (std::thread& t : threads) t.join();
    advance(kSecond);
    logA(-1);
    // Line -1 already carried all 7990, so this must add nothing and the total stays at kBurst +
    // 1.
    VeskUtil::ReportLeftOutLogLines();
    const std::vector<std::string> lines = mLog.lines();
    ASSERT_EQ(kBurst + 1, lines.size());
    const std::string last = lines.back();
    const std::string expected =
        "site a -1 (" + std::to_string(kThreads * kLines - kBurst) + " more like this left out)";
    EXPECT_EQ(expected, last);
}

#pragma once

#include <cstdint>

namespace VeskUtil {

// How often one log line that a peer can repeat is written: the first kBurst times as they
// come, then at most once every kIntervalMs (a bucket of kBurst lines, refilled by one each
// interval). A written line carries the count of those left out before it. Pure: the caller
// gives the monotonic time; not locked.
class LogLimit {
public:
    static constexpr uint32_t kBurst = 10;
    static constexpr int64_t kIntervalMs = 1000;

    struct Decision {
        bool write;        // Write this line.
        uint64_t leftOut;  // When written: lines left out since the last written one.
    };

    constexpr LogLimit() = default;

    // One more line at `nowMs`.
    Decision onLine(int64_t nowMs);
    // Lines left out since the last written one, forgotten from now on.
    uint64_t takeLeftOut();

private:
    bool mStarted = false;      // A line came; mCountedAt is set.
    uint32_t mTokens = kBurst;  // Lines that may be written now.
    int64_t mCountedAt = 0;     // Monotonic ms up to which refills are counted.
    uint64_t mLeftOut = 0;      // Left out since the last written line.
};

}  // namespace VeskUtil

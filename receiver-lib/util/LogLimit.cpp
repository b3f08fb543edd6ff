#include "LogLimit.h"

namespace VeskUtil {

LogLimit::Decision LogLimit::onLine(int64_t nowMs) {
    if (!mStarted || nowMs < mCountedAt) {
        // The first line, or a clock set back (simulated time): refills count from here.
        mStarted = true;
        mCountedAt = nowMs;
    }
    const int64_t refills = (nowMs - mCountedAt) / kIntervalMs;
    if (refills > 0) {
        if (refills >= static_cast<int64_t>(kBurst - mTokens)) {
            mTokens = kBurst;
            mCountedAt = nowMs;
        } else {
            mTokens += static_cast<uint32_t>(refills);
            mCountedAt += refills * kIntervalMs;
        }
    }
    if (mTokens == 0) {
        ++mLeftOut;
        return Decision{false, 0};
    }
    --mTokens;
    return Decision{true, takeLeftOut()};
}

uint64_t LogLimit::takeLeftOut() {
    const uint64_t leftOut = mLeftOut;
    mLeftOut = 0;
    return leftOut;
}

}  // namespace VeskUtil

/*
 * Counting semaphore built on a mutex and a condition variable. Counts posted while nobody waits
 * are kept for later waiters.
 */
#include "Semaphore.h"

#include <chrono>

namespace libmiravo {

Semaphore::Semaphore(unsigned int initialCount) : mCount(initialCount) {}

void Semaphore::post(unsigned int count) {
    if (count == 0) return;
    {
        std::lock_guard<std::mutex> hold(mLock);
        mCount += count;
    }
    if (count == 1) {
        mPosted.notify_one();
    } else {
        // May wake more waiters than there are counts; the predicate under the lock sends the
        // surplus back to waiting.
        mPosted.notify_all();
    }
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> hold(mLock);
    mPosted.wait(hold, [this] { return mCount > 0; });
    --mCount;
}

bool Semaphore::waitFor(unsigned int timeoutMs) {
    std::unique_lock<std::mutex> hold(mLock);
    if (!mPosted.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                          [this] { return mCount > 0; })) {
        return false;
    }
    --mCount;
    return true;
}

}  // namespace libmiravo

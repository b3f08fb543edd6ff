/*
 * Sets the flag under the lock, then wakes all waiters; later waits return at once.
 */
#include "Gate.h"

void Gate::open() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mOpen = true;
    }
    mChanged.notify_all();
}

bool Gate::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mLock);
    return mChanged.wait_for(hold, timeout, [this] { return mOpen; });
}

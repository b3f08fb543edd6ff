/*
 * Plays a queue of scripted steps to whichever thread calls read() and records what is written.
 * The test pushes steps and waits, while the code under test reads and writes. Both sides share
 * one mutex and one condition variable, on which each waiter checks its own condition.
 */
#include "ScriptedRfcommTransport.h"

#include <algorithm>
#include <cstring>

void ScriptedRfcommTransport::pushBytes(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> hold(mLock);
        // Empty bytes make a step that read() treats as a bare result of 0, the same as
        // pushResult(0).
        mSteps.push_back(Step{bytes, 0});
    }
    mChanged.notify_all();
}

void ScriptedRfcommTransport::pushResult(int result) {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mSteps.push_back(Step{std::string(), result});
    }
    mChanged.notify_all();
}

bool ScriptedRfcommTransport::waitUntilDrained() const {
    std::unique_lock<std::mutex> hold(mLock);
    // An empty queue alone is not enough, as the reader may still be handling the last bytes. Its
    // return to read() shows that it has finished with them.
    return mChanged.wait_for(hold, kPatience, [this] { return mSteps.empty() && mReadWaiting; });
}

bool ScriptedRfcommTransport::waitForWrites(size_t count) const {
    std::unique_lock<std::mutex> hold(mLock);
    return mChanged.wait_for(hold, kPatience, [&] { return mWrites.size() >= count; });
}

std::vector<std::string> ScriptedRfcommTransport::writes() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mWrites;
}

std::vector<int> ScriptedRfcommTransport::capacities() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mCapacities;
}

int ScriptedRfcommTransport::opens() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mOpens;
}

int ScriptedRfcommTransport::closes() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mCloses;
}

int ScriptedRfcommTransport::open() {
    std::lock_guard<std::mutex> hold(mLock);
    ++mOpens;
    // Steps left from before a close stay queued and are played after reopening.
    mClosed = false;
    return 0;
}

int ScriptedRfcommTransport::close() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        ++mCloses;
        mClosed = true;
    }
    mChanged.notify_all();
    return 0;
}

int ScriptedRfcommTransport::read(uint8_t* buffer, int capacity, int) {
    std::unique_lock<std::mutex> hold(mLock);
    mCapacities.push_back(capacity);
    mReadWaiting = true;
    // Tells waitUntilDrained that a reader has arrived; without this it could sleep on until its
    // timeout.
    mChanged.notify_all();
    mChanged.wait(hold, [this] { return !mSteps.empty() || mClosed; });
    mReadWaiting = false;
    // Steps win over closing: those still queued are delivered first, and -1 comes once none is
    // left.
    if (mSteps.empty()) return -1;
    Step& step = mSteps.front();
    if (step.bytes.empty()) {
        // Copied out first, because pop_front destroys the step that the reference points to.
        int result = step.result;
        mSteps.pop_front();
        return result;
    }
    // A 10-byte step read with capacity 4 comes out as 4, 4 and 2 bytes. A capacity of 0 or less
    // takes nothing and returns 0.
    size_t n = std::min(step.bytes.size(), static_cast<size_t>(std::max(capacity, 0)));
    memcpy(buffer, step.bytes.data(), n);
    step.bytes.erase(0, n);
    if (step.bytes.empty()) mSteps.pop_front();
    return static_cast<int>(n);
}

int ScriptedRfcommTransport::write(const uint8_t* data, int length, int) {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mWrites.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    mChanged.notify_all();
    return length;
}

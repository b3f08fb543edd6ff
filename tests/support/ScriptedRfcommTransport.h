#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ILinuxAccessoryTransport.h"

// RFCOMM stream played from a script: each read takes the next scripted step (bytes, at most the
// capacity, the rest staying for the next read; or a bare result such as 0 or -1). Without a
// step, read waits for one; after close() it returns -1 at once. Writes are recorded.
class ScriptedRfcommTransport final : public libmiravo::ILinuxAccessoryTransport {
public:
    static constexpr std::chrono::milliseconds kPatience{20000};

    void pushBytes(const std::string& bytes);
    void pushResult(int result);  // Returned as is, nothing placed in the buffer.

    // Until every step is taken and a read waits for more (all earlier bytes handled).
    bool waitUntilDrained() const;
    bool waitForWrites(size_t count) const;
    std::vector<std::string> writes() const;
    std::vector<int> capacities() const;  // The capacity of every read.
    int opens() const;
    int closes() const;

    int open() override;
    int close() override;
    int read(uint8_t* buffer, int capacity, int flags) override;
    int write(const uint8_t* data, int length, int flags) override;

private:
    struct Step {
        std::string bytes;
        int result;  // Used when bytes is empty.
    };

    mutable std::mutex mLock;                  // Guards everything below.
    mutable std::condition_variable mChanged;  // Signalled on every change.
    std::deque<Step> mSteps;                   // Not yet taken.
    std::vector<std::string> mWrites;          // One entry per write call.
    std::vector<int> mCapacities;              // One entry per read call.
    bool mClosed = false;                      // Set by close, cleared by open.
    bool mReadWaiting = false;                 // A read waits for a step.
    int mOpens = 0;
    int mCloses = 0;
};

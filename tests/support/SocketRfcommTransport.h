#pragma once

#include <atomic>

#include "ILinuxAccessoryTransport.h"

// RFCOMM stream over one end of a connected socket (not owned). Reads wait at most 100 ms; after
// close() they return -1 until the next open(). In split mode every write goes out as two
// system calls with a pause between, so frames of unsynchronised writers would interleave.
class SocketRfcommTransport final : public libmiravo::ILinuxAccessoryTransport {
public:
    SocketRfcommTransport(int fd, bool splitWrites) : mFd(fd), mSplitWrites(splitWrites) {}

    int open() override;
    int close() override;
    int read(uint8_t* buffer, int capacity, int flags) override;
    int write(const uint8_t* data, int length, int flags) override;

private:
    const int mFd;            // Not owned.
    const bool mSplitWrites;  // Two system calls per write.
    std::atomic<bool> mClosed{false};
};

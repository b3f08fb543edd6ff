#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ILinuxAccessoryTransport.h"

namespace demohost {

// The RFCOMM stream of the demo host: a connected Unix stream socket that stands in for the
// Bluetooth RFCOMM channel. The owner accepts phones and hands each one over with setClient,
// which replaces (and closes) the previous one. Reads wait at most 100 ms; a phone that hangs
// up reads as "nothing arrived" until the next one; after close(), reads fail until open().
class UnixRfcommTransport final : public libmiravo::ILinuxAccessoryTransport {
public:
    UnixRfcommTransport() = default;
    ~UnixRfcommTransport();
    UnixRfcommTransport(const UnixRfcommTransport&) = delete;
    UnixRfcommTransport& operator=(const UnixRfcommTransport&) = delete;

    // Takes ownership of `fd` (-1: no phone).
    void setClient(int fd);
    bool hasClient() const;
    // A phone is there and has not hung up (whether or not the library read its end yet).
    bool connected() const;

    int open() override;
    int close() override;
    int read(uint8_t* buffer, int capacity, int flags) override;
    int write(const uint8_t* data, int length, int flags) override;

private:
    // The client fd with its generation, so that a read never closes a newer client.
    int current(uint64_t* generation) const;
    void dropClient(uint64_t generation);

    mutable std::mutex mLock;  // Guards mFd and mGeneration; never held across a wait.
    int mFd = -1;              // Owned; the connected phone, -1 when none.
    uint64_t mGeneration = 0;  // Counts setClient calls.
    std::mutex mWriteLock;     // One frame at a time on the stream.
    std::atomic<bool> mClosed{false};
};

}  // namespace demohost

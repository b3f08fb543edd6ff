#pragma once

#include <atomic>

namespace libmiravo {

// One connected socket, shared by every thread that reads or writes it. Users copy the
// shared pointer under their owner's lock and use the descriptor outside it; the owner
// replaces or drops it with shutdown(), which wakes blocked reads and writes, and the last
// user closes it. So no thread touches a descriptor number that was closed and reused.
class AccessorySocket {
public:
    explicit AccessorySocket(int fd) : mFd(fd) {}
    ~AccessorySocket();

    AccessorySocket(const AccessorySocket&) = delete;
    AccessorySocket& operator=(const AccessorySocket&) = delete;

    int fd() const { return mFd; }
    // Both directions; the peer reads end of stream.
    void shutdown();
    void shutdownWrites();
    // shutdown() was called: an end of stream read here is this side's own.
    bool wasShutDown() const { return mShutDown.load(); }

private:
    const int mFd;                       // Owned; closed by the destructor.
    std::atomic<bool> mShutDown{false};  // Set by shutdown().
};

}  // namespace libmiravo

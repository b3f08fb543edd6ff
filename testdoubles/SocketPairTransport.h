#pragma once

#include <memory>

#include "Transport.h"

class VeskReceiver;

// Transport over one connected stream socket (a socketpair end or a TCP
// connection). Reads wait at most 100 ms and move at most 4096 bytes; writes
// block; abortWrites shuts the sending side down, which cuts a blocked write.
class SocketPairTransport : public Transport {
public:
    static constexpr int kReadWaitMs = 100;
    static constexpr unsigned int kMaxReadChunk = 4096;

    // Takes ownership of `fd`.
    SocketPairTransport(std::shared_ptr<VeskReceiver> receiver, int fd);
    // Closes the socket; the threads must have been joined.
    ~SocketPairTransport() override;

    void abortReads() override {}
    int read(void* buffer, unsigned int length) override;
    int write(void* buffer, unsigned int length) override;
    void abortWrites() override;

    int fd() const { return mFd; }

    // Connected AF_UNIX stream pair; false on failure.
    static bool makePair(int fds[2]);

private:
    const int mFd;  // Owned connected socket.
};

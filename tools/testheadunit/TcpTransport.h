#pragma once

#include <atomic>
#include <memory>

#include "Transport.h"

// Transport over a connected TCP socket, as the head unit's own: reads at most 4096 bytes
// per call and waits at most 100 ms; a write waits at most 100 ms for room and may move
// fewer bytes than asked (the transport threads call again).
class TcpTransport : public Transport {
public:
    // `fd` stays owned by the caller and must outlive the threads.
    TcpTransport(std::shared_ptr<VeskReceiver> receiver, int fd);
    ~TcpTransport() override = default;

    void abortReads() override {}
    int read(void* buffer, unsigned int length) override;
    int write(void* buffer, unsigned int length) override;
    void abortWrites() override { mWritesAborted.store(true); }

    static constexpr int kWaitMs = 100;
    static constexpr unsigned int kMaxRead = 4096;

private:
    const int mFd;                           // Unowned connected socket.
    std::atomic<bool> mWritesAborted{false};  // Every later write fails.
};

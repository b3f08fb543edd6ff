#pragma once

#include <cstdint>
#include <string>

// A TCP listening socket on 127.0.0.1 that hands out one connection.
class LoopbackListener {
public:
    LoopbackListener() = default;
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Port 0 picks a free one; port() tells which.
    bool listen(uint16_t port, std::string* error);
    uint16_t port() const { return mPort; }
    // The accepted socket (blocking mode), or -1 after `timeoutMs` or on failure.
    int acceptOne(int timeoutMs, std::string* error);
    void close();

private:
    int mFd = -1;        // Owned listening socket.
    uint16_t mPort = 0;  // Bound port.
};

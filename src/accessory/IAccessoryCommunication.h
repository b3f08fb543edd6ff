#pragma once

#include <cstdint>

namespace libmiravo {

class ILinuxAccessoryTransport;
struct MiravoSettings;

// The byte pipe to the phone that the projection link runs over. Slots 0-10 and the
// destructor keep their order; shutdownWrites and expectPhone come after them.
class IAccessoryCommunication {
public:
    // Prepares a projection run with the run's `settings` (the server's port, what the phone is
    // told); `transport` is the host's RFCOMM stream or null. The Wi-Fi accessory refreshes the
    // access-point values of `settings` first.
    virtual bool init(ILinuxAccessoryTransport* transport, MiravoSettings* settings) = 0;
    virtual bool start() = 0;
    // Ends the run: the connection is shut down and a waitConnectionReady returns.
    virtual void stop() = 0;
    virtual void restart() = 0;
    // A phone is connected.
    virtual bool isRunning() = 0;
    virtual bool isConnectionReady() = 0;
    // Blocks until a phone is connected or the wait is cancelled; isRunning() then.
    virtual bool waitConnectionReady() = 0;
    // One read of at most `length` bytes; true with *bytesRead 0 when nothing came within
    // `timeoutMs` (0: no limit). False when the connection is gone.
    virtual bool readBytes(uint8_t* buffer, int length, int* bytesRead, int timeoutMs) = 0;
    // All `length` bytes or false; a partial write is a failure.
    virtual bool writeBytes(const uint8_t* buffer, int length, int* bytesWritten,
                            int timeoutMs) = 0;
    // Listens on `port` (0: a free one) unless the server runs already.
    virtual void startServer(int port) = 0;
    virtual void stopServer() = 0;
    virtual ~IAccessoryCommunication() = default;
    // Shuts the connection down for writing, so a write blocked on it returns.
    virtual void shutdownWrites() = 0;
    // Begins a run ahead of init: a phone that connects from now on is the run's, while the
    // run still prepares what needs no connection. init alone does the same.
    virtual void expectPhone() {}
};

}  // namespace libmiravo

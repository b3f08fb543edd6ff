#pragma once

#include "IAccessoryCommunication.h"

namespace libmiravo {

// Stand-in for a USB accessory connection: does nothing, every query is false.
class UsbAccessoryCommunication : public IAccessoryCommunication {
public:
    bool init(ILinuxAccessoryTransport*, MiravoSettings*) override { return false; }
    bool start() override { return false; }
    void stop() override {}
    void restart() override {}
    bool isRunning() override { return false; }
    bool isConnectionReady() override { return false; }
    bool waitConnectionReady() override { return false; }
    bool readBytes(uint8_t*, int, int*, int) override { return false; }
    bool writeBytes(const uint8_t*, int, int*, int) override { return false; }
    void startServer(int) override {}
    void stopServer() override {}
    void shutdownWrites() override {}
};

}  // namespace libmiravo

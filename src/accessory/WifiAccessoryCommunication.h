#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "IAccessoryCommunication.h"

namespace libmiravo {

class WifiAccessoryCommunicationPrivate;

// The accessory connection over Wi-Fi: a TCP server serving one phone at a time (a phone
// that connects again replaces the connected one and is served by the next run; a
// connection that no run waits for is closed), and the Bluetooth wireless setup that tells
// the phone where to connect. Every operation forwards to the implementation object.
class WifiAccessoryCommunication : public IAccessoryCommunication {
public:
    static constexpr int kDefaultPort = 6730;

    WifiAccessoryCommunication();
    ~WifiAccessoryCommunication() override;

    bool init(ILinuxAccessoryTransport* transport, MiravoSettings* settings) override;
    bool start() override;
    void stop() override;
    void restart() override;
    bool isRunning() override;
    bool isConnectionReady() override;
    bool waitConnectionReady() override;
    bool readBytes(uint8_t* buffer, int length, int* bytesRead, int timeoutMs) override;
    bool writeBytes(const uint8_t* buffer, int length, int* bytesWritten, int timeoutMs) override;
    void startServer(int port) override;
    void stopServer() override;
    void shutdownWrites() override;
    void expectPhone() override;

    // Port the server listens on; 0 while it does not.
    int boundPort() const;
    // Called on the RFCOMM reader thread when the phone reports that it could not join the
    // access point; must return at once.
    void setStopRequestHandler(std::function<void()> handler);
    // Called by each init with the run's settings, to re-read the access-point file into them
    // (and into the configuration). Without one, the run's values are used as they are.
    void setWifiInfoReload(std::function<void(MiravoSettings*)> reload);

private:
    std::unique_ptr<WifiAccessoryCommunicationPrivate> mPrivate;  // Owned.
};

}  // namespace libmiravo

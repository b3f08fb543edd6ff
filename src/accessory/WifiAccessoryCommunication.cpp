#include "WifiAccessoryCommunication.h"

#include <utility>

#include "WifiAccessoryCommunicationPrivate.h"

namespace libmiravo {

// The class gives the value and this line gives the constant storage, which C++ before C++17
// requires once code takes its address or binds a reference to it.
constexpr int WifiAccessoryCommunication::kDefaultPort;

WifiAccessoryCommunication::WifiAccessoryCommunication()
    : mPrivate(std::make_unique<WifiAccessoryCommunicationPrivate>()) {}

// Defaulted here and not in the header, because the unique_ptr deletes the implementation and
// needs its complete type for that.
WifiAccessoryCommunication::~WifiAccessoryCommunication() = default;

void WifiAccessoryCommunication::expectPhone() {
    mPrivate->expectPhone();
}

bool WifiAccessoryCommunication::init(ILinuxAccessoryTransport* transport,
                                      MiravoSettings* settings) {
    return mPrivate->init(transport, settings);
}
bool WifiAccessoryCommunication::start() {
    return mPrivate->start();
}
void WifiAccessoryCommunication::stop() {
    mPrivate->stop();
}
void WifiAccessoryCommunication::restart() {
    mPrivate->restart();
}
bool WifiAccessoryCommunication::isRunning() {
    return mPrivate->isRunning();
}
bool WifiAccessoryCommunication::isConnectionReady() {
    return mPrivate->isConnectionReady();
}
bool WifiAccessoryCommunication::waitConnectionReady() {
    return mPrivate->waitConnectionReady();
}

bool WifiAccessoryCommunication::readBytes(uint8_t* buffer, int length, int* bytesRead,
                                           int timeoutMs) {
    return mPrivate->readBytes(buffer, length, bytesRead, timeoutMs);
}

bool WifiAccessoryCommunication::writeBytes(const uint8_t* buffer, int length, int* bytesWritten,
                                            int timeoutMs) {
    return mPrivate->writeBytes(buffer, length, bytesWritten, timeoutMs);
}

void WifiAccessoryCommunication::startServer(int port) {
    mPrivate->startServer(port);
}
void WifiAccessoryCommunication::stopServer() {
    mPrivate->stopServer();
}
void WifiAccessoryCommunication::shutdownWrites() {
    mPrivate->shutdownWrites();
}
int WifiAccessoryCommunication::boundPort() const {
    return mPrivate->boundPort();
}

void WifiAccessoryCommunication::setStopRequestHandler(std::function<void()> handler) {
    mPrivate->setStopRequestHandler(std::move(handler));
}

void WifiAccessoryCommunication::setWifiInfoReload(std::function<void(MiravoSettings*)> reload) {
    mPrivate->setWifiInfoReload(std::move(reload));
}

}  // namespace libmiravo

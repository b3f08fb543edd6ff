#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "IBluetoothCallbacks.h"
#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"

namespace vesk {
class BluetoothAuthenticationResult;
class BluetoothPairingRequest;
}  // namespace vesk

// Endpoint of the Bluetooth service: advertises the car address and pairing methods,
// hands pairing requests and authentication results to the host and sends its answers.
// Configure before registering with the router; the send operations may be called from
// any thread.
class BluetoothEndpoint : public ProtocolEndpointBase {
public:
    BluetoothEndpoint(uint8_t serviceId, IMessageRouter* router);

    void registerCallbacks(const std::shared_ptr<IBluetoothCallbacks>& callbacks);
    void registerCarBluetoothAddress(const std::string& address);
    // -20 and nothing added when `method` is not a vesk::BluetoothPairingMethod value.
    int registerPairingMethod(const int& method);

    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;
    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;

    // Pairing responses: status 0 with the flag, -10 and -11 with already_paired false.
    void onReadyForPairing(bool alreadyPaired);
    void requestDelayedPairing();
    void sendBluetoothUnavailable();
    // `authData` is secret and never logged. -20 and nothing sent when `method` is not a
    // vesk::BluetoothPairingMethod value; else the queueing result (0 while closed).
    int sendAuthData(const std::string& authData, const int& method);

private:
    void sendPairingResponse(int status, bool alreadyPaired);
    int handlePairingRequest(const vesk::BluetoothPairingRequest& request);
    int handleAuthenticationResult(const vesk::BluetoothAuthenticationResult& result);

    static const Route<BluetoothEndpoint> kRoutes[];  // Message types to handlers.

    std::string mCarAddress;        // Advertised as car_address; never interpreted.
    std::set<int> mPairingMethods;  // vesk::BluetoothPairingMethod values, ascending.
    std::shared_ptr<IBluetoothCallbacks> mCallbacks;  // Shared with the host.
};

#pragma once

#include <string>

// Host handler of the Bluetooth channel.
class IBluetoothCallbacks {
public:
    virtual ~IBluetoothCallbacks() = default;
    // The host answers through BluetoothEndpoint::onReadyForPairing, requestDelayedPairing
    // or sendBluetoothUnavailable, during the call or later.
    virtual void onPairingRequest(const std::string& phoneAddress, int pairingMethod) = 0;
    // `status` is a vesk::MessageStatus value.
    virtual void onAuthenticationResult(int status) = 0;
};

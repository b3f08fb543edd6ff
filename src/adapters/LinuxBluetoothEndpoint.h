#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BluetoothEndpoint.h"
#include "EndpointAdapter.h"

namespace libmiravo {

class BluetoothCallbacks;
class IBluetoothListener;

// Advertises the car's Bluetooth address and numeric-comparison pairing, and answers the
// phone's pairing requests with the host's Bluetooth listener.
class LinuxBluetoothEndpoint : public EndpointAdapter<BluetoothEndpoint, BluetoothCallbacks> {
public:
    static constexpr const char* kNoAddress = "SKIP_THIS_BLUETOOTH";

    // `audioEnabled` and `autoEnableBt` are the configuration's switches; `listener` is
    // not owned and may be null.
    LinuxBluetoothEndpoint(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId,
                           IBluetoothListener* listener, bool audioEnabled, bool autoEnableBt);
    ~LinuxBluetoothEndpoint() override;

    // Run-loop thread; asks the listener for the car address.
    bool init() override;
    // Host thread: the pairing's authentication data (never logged).
    void sendAuthData(const std::string& data);
    void shutdown() override;
    const char* name() const override { return "bluetooth"; }

private:
    friend class BluetoothCallbacks;

    // Reader thread.
    void onPairingRequest(const std::string& phoneAddress, int method);

    IBluetoothListener* const mListener;   // Not owned; may be null.
    const bool mAudioEnabled;              // Off: no address is advertised.
    const bool mAutoEnableBt;              // On: the listener's Bluetooth state is asked.
    std::string mCarAddress = kNoAddress;  // Written by init only.
};

}  // namespace libmiravo

#include "LinuxBluetoothEndpoint.h"

#include "IBluetoothCallbacks.h"
#include "IBluetoothListener.h"
#include "protos.pb.h"

namespace libmiravo {

class BluetoothCallbacks : public IBluetoothCallbacks {
public:
    explicit BluetoothCallbacks(LinuxBluetoothEndpoint* owner) : mOwner(owner) {}
    void onPairingRequest(const std::string& phoneAddress, int method) override {
        mOwner->onPairingRequest(phoneAddress, method);
    }
    void onAuthenticationResult(int status) override {
        VESK_LOG_REPEATABLE("Bluetooth authentication result %d", status);
    }

private:
    LinuxBluetoothEndpoint* const mOwner;  // Not owned; the adapter that built this.
};

constexpr const char* LinuxBluetoothEndpoint::kNoAddress;

// The receiver must not be null: it is dereferenced to make the endpoint. It is copied rather than
// moved, as both base arguments use it.
LinuxBluetoothEndpoint::LinuxBluetoothEndpoint(std::shared_ptr<VeskReceiver> receiver,
                                               uint8_t serviceId, IBluetoothListener* listener,
                                               bool audioEnabled, bool autoEnableBt)
    : EndpointAdapter(receiver, makeEndpoint<BluetoothEndpoint>(*receiver, serviceId)),
      mListener(listener),
      mAudioEnabled(audioEnabled),
      mAutoEnableBt(autoEnableBt) {
    mCallbacks = std::make_shared<BluetoothCallbacks>(this);
}

LinuxBluetoothEndpoint::~LinuxBluetoothEndpoint() = default;

bool LinuxBluetoothEndpoint::init() {
    veskLog("Creating Bluetooth endpoint...");
    mEndpoint->registerCallbacks(mCallbacks);
    if (mListener != nullptr) mCarAddress = mListener->getCarBluetoothAddress();
    // With audio off an empty string is declared. With audio on and no listener, mCarAddress still
    // holds kNoAddress and that is declared. The log line below shows mCarAddress in either case.
    mEndpoint->registerCarBluetoothAddress(mAudioEnabled ? mCarAddress : std::string());
    veskLog("Bluetooth endpoint reg bt addr %s", VeskUtil::EscapeForLog(mCarAddress).c_str());
    mEndpoint->registerPairingMethod(vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON);
    return registerEndpoint();
}

void LinuxBluetoothEndpoint::onPairingRequest(const std::string& phoneAddress, int method) {
    bool delay = false;
    bool paired = false;
    if (mListener != nullptr) {
        if (mAutoEnableBt) delay = mListener->getBluetoothState() == 1;
        if (mListener->getPhonePairingState(phoneAddress) == 1) delay = true;
        paired = mListener->isPaired(phoneAddress) != 0;
    }
    VESK_LOG_REPEATABLE(
        "Bluetooth pairing request, phone %s, car %s, method %d, delay %d, paired %d",
        VeskUtil::EscapeForLog(phoneAddress).c_str(), VeskUtil::EscapeForLog(mCarAddress).c_str(),
        method, delay ? 1 : 0, paired ? 1 : 0);
    mEndpoint->onReadyForPairing(paired);
}

void LinuxBluetoothEndpoint::sendAuthData(const std::string& data) {
    if (!mEndpoint) return;
    veskLog("Sending Bluetooth authentication data");
    mEndpoint->sendAuthData(data, vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON);
}

void LinuxBluetoothEndpoint::shutdown() {
    release("Shutting down bluetooth.");
}

}  // namespace libmiravo

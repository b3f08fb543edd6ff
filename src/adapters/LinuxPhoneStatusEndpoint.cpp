#include "LinuxPhoneStatusEndpoint.h"

#include <string>

#include "IPhoneStatusCallbacks.h"
#include "IPhoneStatusListener.h"

namespace libmiravo {

namespace {

// Private phone text: escaped with the debug switch on, else only its length.
std::string privateText(const std::string& text, bool debugLog) {
    if (debugLog) return VeskUtil::EscapeForLog(text);
    return "[" + std::to_string(text.size()) + " bytes]";
}

}  // namespace

class PhoneStatusCallbacks : public IPhoneStatusCallbacks {
public:
    explicit PhoneStatusCallbacks(LinuxPhoneStatusEndpoint* owner) : mOwner(owner) {}

    void phoneStatusCallback(const PhoneStatusStruct& status) override {
        VESK_LOG_REPEATABLE("phone status num calls: %d", status.numCalls);
        IPhoneStatusListener* listener = mOwner->mListener;
        const bool debugLog = mOwner->mDebugLog;
        for (int i = 0; i < status.numCalls; ++i) {
            const PhoneCallStruct& call = status.calls[i];
            VESK_LOG_REPEATABLE(
                "phone status callback, state = %d, number = %s, id = %s, number type = %s, "
                "duration = %d, thumbnail = %s",
                call.state, privateText(call.number, debugLog).c_str(),
                privateText(call.id, debugLog).c_str(),
                VeskUtil::EscapeForLog(call.numberType).c_str(), call.duration,
                privateText(call.thumbnail, debugLog).c_str());
            if (listener != nullptr) {
                listener->onPhoneCallState(static_cast<uint8_t>(i),
                                           static_cast<uint8_t>(call.state));
            }
        }
        if (status.numCalls <= 0 && listener != nullptr) listener->onPhoneCallState(0, 0);
    }

private:
    LinuxPhoneStatusEndpoint* const mOwner;  // Not owned; the adapter that built this.
};

LinuxPhoneStatusEndpoint::LinuxPhoneStatusEndpoint(std::shared_ptr<VeskReceiver> receiver,
                                                   uint8_t serviceId,
                                                   IPhoneStatusListener* listener, bool debugLog)
    : EndpointAdapter(receiver, makeEndpoint<PhoneStatusEndpoint>(*receiver, serviceId)),
      mListener(listener),
      mDebugLog(debugLog) {
    // The callbacks only store the pointer at this point; they first follow it when a message
    // arrives.
    mCallbacks = std::make_shared<PhoneStatusCallbacks>(this);
}

LinuxPhoneStatusEndpoint::~LinuxPhoneStatusEndpoint() = default;

bool LinuxPhoneStatusEndpoint::init() {
    mEndpoint->setCallbacks(mCallbacks);
    return registerEndpoint();
}

void LinuxPhoneStatusEndpoint::shutdown() {
    release("Shutting down phone status");
}

}  // namespace libmiravo

#include "BluetoothEndpoint.h"

#include "MessageRoutes.h"
#include "VeskLog.h"
#include "bluetooth.pb.h"
#include "protos.pb.h"

BluetoothEndpoint::BluetoothEndpoint(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router) {}

void BluetoothEndpoint::registerCallbacks(const std::shared_ptr<IBluetoothCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

void BluetoothEndpoint::registerCarBluetoothAddress(const std::string& address) {
    mCarAddress = address;
}

int BluetoothEndpoint::registerPairingMethod(const int& method) {
    // Checked on entry because addDiscoveryInfo later casts the stored numbers to the enum without
    // testing them again.
    if (!vesk::BluetoothPairingMethod_IsValid(method)) {
        veskLog("Bluetooth pairing method %d is not valid", method);
        return vesk::STATUS_INVALID_INPUT;
    }
    mPairingMethods.insert(method);
    return vesk::STATUS_SUCCESS;
}

void BluetoothEndpoint::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    vesk::BluetoothService* bluetooth = service->mutable_bluetooth_service();
    bluetooth->set_car_address(mCarAddress);
    for (int method : mPairingMethods) {
        bluetooth->add_supported_pairing_methods(static_cast<vesk::BluetoothPairingMethod>(method));
    }
}

// Maps each incoming message type to its handler; a new incoming message needs an entry here as
// well as a handler.
const Route<BluetoothEndpoint> BluetoothEndpoint::kRoutes[] = {
    route<&BluetoothEndpoint::handlePairingRequest>(vesk::BLUETOOTH_MESSAGE_PAIRING_REQUEST),
    route<&BluetoothEndpoint::handleAuthenticationResult>(
        vesk::BLUETOOTH_MESSAGE_AUTHENTICATION_RESULT),
};

int BluetoothEndpoint::routeMessage(uint8_t channel, uint16_t type,
                                    const std::shared_ptr<IoBuffer>& message) {
    return dispatch(*this, kRoutes, channel, type, message);
}

int BluetoothEndpoint::handlePairingRequest(const vesk::BluetoothPairingRequest& request) {
    if (!mCallbacks) {
        VESK_LOG_REPEATABLE("Bluetooth pairing request with no callbacks registered");
        return vesk::STATUS_INTERNAL_ERROR;
    }
    mCallbacks->onPairingRequest(request.phone_address(), request.pairing_method());
    return vesk::STATUS_SUCCESS;
}

int BluetoothEndpoint::handleAuthenticationResult(
    const vesk::BluetoothAuthenticationResult& result) {
    if (!mCallbacks) {
        VESK_LOG_REPEATABLE("Bluetooth authentication result %d with no callbacks registered",
                            result.status());
        return vesk::STATUS_INTERNAL_ERROR;
    }
    mCallbacks->onAuthenticationResult(result.status());
    return vesk::STATUS_SUCCESS;
}

void BluetoothEndpoint::onReadyForPairing(bool alreadyPaired) {
    // Both values of alreadyPaired go out with a success status; the flag alone tells the phone
    // whether the two devices know each other already.
    sendPairingResponse(vesk::STATUS_SUCCESS, alreadyPaired);
}

void BluetoothEndpoint::requestDelayedPairing() {
    sendPairingResponse(vesk::STATUS_BLUETOOTH_PAIRING_DELAYED, false);
}

void BluetoothEndpoint::sendBluetoothUnavailable() {
    sendPairingResponse(vesk::STATUS_BLUETOOTH_UNAVAILABLE, false);
}

// Common end of the three answers above, which differ just in status and flag. The result of
// sendMessage is dropped, so their callers do not learn of a failed send.
void BluetoothEndpoint::sendPairingResponse(int status, bool alreadyPaired) {
    vesk::BluetoothPairingResponse response;
    response.set_status(static_cast<vesk::MessageStatus>(status));
    response.set_already_paired(alreadyPaired);
    sendMessage(vesk::BLUETOOTH_MESSAGE_PAIRING_RESPONSE, response);
}

int BluetoothEndpoint::sendAuthData(const std::string& authData, const int& method) {
    // The method must be a known enum value before the cast below. An unknown one is logged and
    // returned as STATUS_INVALID_INPUT, and no message is sent.
    if (!vesk::BluetoothPairingMethod_IsValid(method)) {
        veskLog("Bluetooth pairing method %d is not valid", method);
        return vesk::STATUS_INVALID_INPUT;
    }
    vesk::BluetoothAuthenticationData data;
    data.set_auth_data(authData);
    data.set_pairing_method(static_cast<vesk::BluetoothPairingMethod>(method));
    // Unlike the pairing responses, this hands the result of sendMessage back to the caller.
    return sendMessage(vesk::BLUETOOTH_MESSAGE_AUTHENTICATION_DATA, data);
}

/*
 * Passes uninterpreted bytes both ways: a message from the router goes whole to the registered
 * callbacks, and host bytes are queued as they stand.
 */
#include "VendorExtension.h"

#include "CallbackStatus.h"
#include "protos.pb.h"

VendorExtension::VendorExtension(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router, /*rawMessages=*/true) {}

void VendorExtension::registerCallbacks(
    const std::shared_ptr<IVendorExtensionCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

int VendorExtension::handleRawMessage(uint8_t /*channel*/,
                                      const std::shared_ptr<IoBuffer>& message) {
    if (!mCallbacks || !message) return vesk::STATUS_INTERNAL_ERROR;
    // The host reads the message's own bytes through this pointer, not a copy; its answer goes
    // through callbackStatus first.
    return callbackStatus(mCallbacks->dataAvailable(message->begin(), message->size()));
}

int VendorExtension::sendData(void* data, uint32_t length) {
    if (data == nullptr && length > 0) return vesk::STATUS_INVALID_INPUT;
    return queueOutgoing(data, length);
}

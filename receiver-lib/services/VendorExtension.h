#pragma once

#include <cstdint>
#include <memory>

#include "IVendorExtensionCallbacks.h"
#include "ProtocolEndpointBase.h"

// Base of a vendor extension: a channel whose bytes the link does not interpret. Every message
// reaches the callbacks whole (no type split off) and sendData puts bytes on the channel
// unchanged (no type put in front). A concrete extension supplies its discovery entry.
// Register the callbacks before registering with the router; sendData may be called from any
// thread.
class VendorExtension : public ProtocolEndpointBase {
public:
    VendorExtension(uint8_t serviceId, IMessageRouter* router);

    void registerCallbacks(const std::shared_ptr<IVendorExtensionCallbacks>& callbacks);

    // The callbacks' result; -7 while no callbacks are registered.
    int handleRawMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message) override;

    // Queues `length` bytes as one encrypted message: the queueing result (0 while the channel
    // is closed or for a length of 0), -20 and nothing sent for null data with a non-zero length.
    int sendData(void* data, uint32_t length);

private:
    std::shared_ptr<IVendorExtensionCallbacks> mCallbacks;  // Shared with the owner.
};

#pragma once

#include <cstdint>
#include <memory>

#include "IVendorExtensionCallbacks.h"
#include "IVeskVerificationCallbacks.h"

// Reads each message of the verification extension's channel as a 2-byte big-endian command id
// followed by the command's message, and hands the parsed command to the host.
class VeskVerificationVendorExtensionCallbackRouter : public IVendorExtensionCallbacks {
public:
    explicit VeskVerificationVendorExtensionCallbackRouter(
        std::shared_ptr<IVeskVerificationCallbacks> callbacks);

    // The handler's result; -253 for a message shorter than its id, an id without a handler or
    // a command that does not parse; -7 without a handler object.
    int dataAvailable(uint8_t* data, uint32_t length) override;

private:
    std::shared_ptr<IVeskVerificationCallbacks> mCallbacks;  // Shared with the host.
};

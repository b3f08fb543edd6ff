#pragma once

#include <cstdint>

#include "VendorExtension.h"

// The verification extension: a vendor channel over which phone-side test programs send
// commands (VeskVerificationVendorExtensionCallbackRouter reads them). It lets such a program
// inject sensor values and input and change focus, so it is built only on request
// (VESK_VERIFICATION_EXTENSION) and never belongs in a product's set of services.
class VeskVerificationVendorExtension : public VendorExtension {
public:
    static const char* const kServiceName;
    static const char* const kPackageNames[3];  // Verifier, local sink, car API test.

    VeskVerificationVendorExtension(uint8_t serviceId, IMessageRouter* router);

    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;
};

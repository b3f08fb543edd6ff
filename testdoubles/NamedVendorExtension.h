#pragma once

#include <cstdint>
#include <string>

#include "VendorExtension.h"

// The smallest concrete vendor extension: its discovery entry is its service id and `name`.
class NamedVendorExtension : public VendorExtension {
public:
    NamedVendorExtension(uint8_t serviceId, IMessageRouter* router, std::string name);

    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;

private:
    const std::string mName;  // The advertised service name.
};

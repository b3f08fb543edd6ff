/*
 * Implements a vendor extension whose discovery entry is added to the response in place, using the
 * service id held by the base class and the name stored at construction.
 */
#include "NamedVendorExtension.h"

#include <utility>

#include "protos.pb.h"

NamedVendorExtension::NamedVendorExtension(uint8_t serviceId, IMessageRouter* router,
                                           std::string name)
    : VendorExtension(serviceId, router), mName(std::move(name)) {}

void NamedVendorExtension::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    service->mutable_vendor_extension_service()->set_service_name(mName);
}

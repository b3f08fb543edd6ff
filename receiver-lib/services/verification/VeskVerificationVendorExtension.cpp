/*
 * Supplies the discovery entry of the verification extension: a fixed service name and a table of
 * package names under this endpoint's id, with the byte traffic left to the base class.
 */
#include "VeskVerificationVendorExtension.h"

#include "protos.pb.h"

const char* const VeskVerificationVendorExtension::kServiceName =
    "com.example.vesk.verification.VeskVerificationVendorExtension";
const char* const VeskVerificationVendorExtension::kPackageNames[3] = {
    "com.example.vesk.verifier",
    "com.example.vesk.localsink",
    "com.example.vesk.carapitest",
};

VeskVerificationVendorExtension::VeskVerificationVendorExtension(uint8_t serviceId,
                                                                 IMessageRouter* router)
    : VendorExtension(serviceId, router) {}

void VeskVerificationVendorExtension::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    vesk::VendorExtensionService* extension = service->mutable_vendor_extension_service();
    extension->set_service_name(kServiceName);
    // Adds one entry per name in table order; the message keeps its own copies of the strings.
    for (const char* name : kPackageNames) extension->add_package_names(name);
}

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IPhoneStatusCallbacks.h"
#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"
#include "phone_status.pb.h"

// Endpoint of the phone status service: hands the phone's calls to the host and sends the
// head unit's instrument-cluster actions. Callbacks are set before registering with the
// router; reportAction may be called from any thread.
class PhoneStatusEndpoint : public ProtocolEndpointBase {
public:
    PhoneStatusEndpoint(uint8_t serviceId, IMessageRouter* router);

    void setCallbacks(const std::shared_ptr<IPhoneStatusCallbacks>& callbacks);

    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;

    void handlePhoneStatus(const vesk::PhoneStatus& status);

    // PHONE_STATUS_INPUT with `action` (an InstrumentClusterAction) and the texts that are not
    // empty: -20 and nothing sent for an invalid action, else the sending result (0 while the
    // channel is closed).
    int reportAction(const std::string& text2, const std::string& text3, unsigned int action);

private:
    static const Route<PhoneStatusEndpoint> kRoutes[];  // The phone's message types.

    std::shared_ptr<IPhoneStatusCallbacks> mCallbacks;  // Set before registration.
};

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IWifiProjectionCallbacks.h"
#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"

namespace vesk {
class WifiCredentialsRequest;
}  // namespace vesk

// Endpoint of the Wi-Fi projection service: advertises the access point's BSSID and
// answers every credentials request with what the host writes into a fresh record.
class WifiProjectionEndpoint : public ProtocolEndpointBase {
public:
    WifiProjectionEndpoint(uint8_t serviceId, IMessageRouter* router, const std::string& bssid);

    void registerCallbacks(const std::shared_ptr<IWifiProjectionCallbacks>& callbacks);

    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;
    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;

private:
    // Fills a fresh record through the host and sends it back.
    int handleWifiCredentialsRequest(const vesk::WifiCredentialsRequest& request);

    static const Route<WifiProjectionEndpoint> kRoutes[];  // Message types to handlers.

    const std::string mCarWifiBssid;  // Advertised as car_wifi_bssid, also when empty.
    std::shared_ptr<IWifiProjectionCallbacks> mCallbacks;  // Shared with the host.
};

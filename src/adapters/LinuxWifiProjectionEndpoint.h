#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "EndpointAdapter.h"
#include "WifiProjectionEndpoint.h"

namespace libmiravo {

class WifiProjectionCallbacks;

// The car's access point as the configuration describes it.
struct AccessPointCredentials {
    std::string ssid;
    std::string passphrase;       // Secret; never logged.
    uint8_t securityMode = 0;     // vesk::WifiSecurityMode value.
    uint8_t accessPointType = 0;  // vesk::AccessPointType value.
    uint8_t channel = 36;         // Wi-Fi channel number.
};

// Answers the phone's request for the car's access-point credentials.
class LinuxWifiProjectionEndpoint
    : public EndpointAdapter<WifiProjectionEndpoint, WifiProjectionCallbacks> {
public:
    LinuxWifiProjectionEndpoint(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId,
                                const std::string& bssid, AccessPointCredentials credentials);
    ~LinuxWifiProjectionEndpoint() override;

    bool init() override;
    void shutdown() override;
    const char* name() const override { return "wifi projection"; }
};

}  // namespace libmiravo

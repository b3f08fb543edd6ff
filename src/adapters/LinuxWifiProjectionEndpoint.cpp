#include "LinuxWifiProjectionEndpoint.h"

#include <utility>

#include "IWifiProjectionCallbacks.h"

namespace libmiravo {

// Fills every credentials request from the configuration's access point.
class WifiProjectionCallbacks : public IWifiProjectionCallbacks {
public:
    explicit WifiProjectionCallbacks(AccessPointCredentials credentials)
        : mCredentials(std::move(credentials)) {}
    void onWifiCredentialsRequest(CarWifiCredentialsStruct* credentials) override {
        VESK_LOG_REPEATABLE("on wifi credentials request");
        credentials->ssid = mCredentials.ssid;
        credentials->password = mCredentials.passphrase;
        credentials->securityMode = mCredentials.securityMode;
        credentials->accessPointType = mCredentials.accessPointType;
        credentials->channels.push_back(mCredentials.channel);
    }

private:
    const AccessPointCredentials mCredentials;  // As configured when the link was built.
};

LinuxWifiProjectionEndpoint::LinuxWifiProjectionEndpoint(std::shared_ptr<VeskReceiver> receiver,
                                                         uint8_t serviceId,
                                                         const std::string& bssid,
                                                         AccessPointCredentials credentials)
    : EndpointAdapter(receiver, makeEndpoint<WifiProjectionEndpoint>(*receiver, serviceId, bssid),
                      std::make_shared<WifiProjectionCallbacks>(std::move(credentials))) {}

LinuxWifiProjectionEndpoint::~LinuxWifiProjectionEndpoint() = default;

bool LinuxWifiProjectionEndpoint::init() {
    mEndpoint->registerCallbacks(mCallbacks);
    return registerEndpoint();
}

void LinuxWifiProjectionEndpoint::shutdown() {
    release("Shutting down wifi projection.");
}

}  // namespace libmiravo

#include "WifiProjectionEndpoint.h"

#include "MessageRoutes.h"
#include "VeskLog.h"
#include "protos.pb.h"
#include "wifi_projection.pb.h"

WifiProjectionEndpoint::WifiProjectionEndpoint(uint8_t serviceId, IMessageRouter* router,
                                               const std::string& bssid)
    : ProtocolEndpointBase(serviceId, router), mCarWifiBssid(bssid) {}

void WifiProjectionEndpoint::registerCallbacks(
    const std::shared_ptr<IWifiProjectionCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

void WifiProjectionEndpoint::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    service->mutable_wifi_projection_service()->set_car_wifi_bssid(mCarWifiBssid);
}

const Route<WifiProjectionEndpoint> WifiProjectionEndpoint::kRoutes[] = {
    route<&WifiProjectionEndpoint::handleWifiCredentialsRequest>(
        vesk::WIFI_MESSAGE_CREDENTIALS_REQUEST),
};

int WifiProjectionEndpoint::routeMessage(uint8_t channel, uint16_t type,
                                         const std::shared_ptr<IoBuffer>& message) {
    return dispatch(*this, kRoutes, channel, type, message);
}

int WifiProjectionEndpoint::handleWifiCredentialsRequest(
    const vesk::WifiCredentialsRequest& /*request*/) {
    if (!mCallbacks) {
        VESK_LOG_REPEATABLE("Wi-Fi credentials request with no callbacks registered");
        return vesk::STATUS_INTERNAL_ERROR;
    }

    CarWifiCredentialsStruct credentials;
    mCallbacks->onWifiCredentialsRequest(&credentials);

    vesk::WifiCredentialsResponse response;
    response.set_ssid(credentials.ssid);
    response.set_password(credentials.password);
    if (vesk::WifiSecurityMode_IsValid(credentials.securityMode)) {
        response.set_car_wifi_security_mode(
            static_cast<vesk::WifiSecurityMode>(credentials.securityMode));
    } else {
        veskLog("Wi-Fi security mode %d is not valid; not sent", credentials.securityMode);
    }
    if (vesk::AccessPointType_IsValid(credentials.accessPointType)) {
        response.set_access_point_type(
            static_cast<vesk::AccessPointType>(credentials.accessPointType));
    } else {
        veskLog("Wi-Fi access point type %d is not valid; not sent", credentials.accessPointType);
    }
    for (int channel : credentials.channels) response.add_supported_channels(channel);
    sendMessage(vesk::WIFI_MESSAGE_CREDENTIALS_RESPONSE, response);
    return vesk::STATUS_SUCCESS;
}

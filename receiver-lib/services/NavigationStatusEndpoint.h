#pragma once

#include <cstdint>
#include <memory>

#include "INavigationStatusCallbacks.h"
#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"
#include "navigation_status.pb.h"

// Endpoint of the navigation status service: advertises how the instrument cluster wants
// turn information, hands the phone's guidance to the host and sends start (each time the
// phone opens the channel) and stop. Configure before registering with the router.
class NavigationStatusEndpoint : public ProtocolEndpointBase {
public:
    // `instrumentClusterType` other than IMAGE or ENUM is logged and taken as ENUM.
    NavigationStatusEndpoint(uint8_t serviceId, IMessageRouter* router, int32_t minimumIntervalMs,
                             int32_t imageWidth, int32_t imageHeight, int32_t imageColourDepth,
                             int instrumentClusterType);

    void setCallbacks(const std::shared_ptr<INavigationStatusCallbacks>& callbacks);

    // INSTRUMENT_CLUSTER_START and _STOP; the sending result (0 while the channel is closed).
    int start();
    int stop();

    // Sends INSTRUMENT_CLUSTER_START once the channel is open.
    void onChannelOpened(uint8_t channel) override;
    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;

    void handleNavigationStatus(const vesk::NavigationStatus& status);
    void handleNavigationNextTurnEvent(const vesk::NavigationNextTurnEvent& event);
    void handleNavigationDistanceEvent(const vesk::NavigationNextTurnDistanceEvent& event);
    void handleNavigationState(const vesk::NavigationState& state);
    void handleNavigationCurrentPosition(const vesk::NavigationCurrentPosition& position);

    vesk::NavigationStatusService_InstrumentClusterType instrumentClusterType() const {
        return mInstrumentClusterType;
    }

private:
    static const Route<NavigationStatusEndpoint> kRoutes[];  // The phone's message types.

    const int32_t mMinimumIntervalMs;  // Advertised as field 1.
    const int32_t mImageWidth;         // Advertised for IMAGE only, as are the next two.
    const int32_t mImageHeight;
    const int32_t mImageColourDepth;
    const vesk::NavigationStatusService_InstrumentClusterType
        mInstrumentClusterType;                              // IMAGE or ENUM.
    std::shared_ptr<INavigationStatusCallbacks> mCallbacks;  // Set before registration.
};

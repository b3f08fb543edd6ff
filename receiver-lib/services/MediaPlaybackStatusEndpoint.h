#pragma once

#include <cstdint>
#include <memory>

#include "IMediaPlaybackStatusCallbacks.h"
#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"
#include "media_playback_status.pb.h"

// Endpoint of the media playback status service: hands the phone's playback state and
// metadata to the host and sends the head unit's instrument-cluster actions. Callbacks are
// set before registering with the router; reportAction may be called from any thread.
class MediaPlaybackStatusEndpoint : public ProtocolEndpointBase {
public:
    MediaPlaybackStatusEndpoint(uint8_t serviceId, IMessageRouter* router);

    void setCallbacks(const std::shared_ptr<IMediaPlaybackStatusCallbacks>& callbacks);

    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;

    void handleMediaPlaybackStatus(const vesk::MediaPlaybackStatus& status);
    void handleMediaPlaybackMetadata(const vesk::MediaPlaybackMetadata& metadata);

    // MEDIA_PLAYBACK_INPUT with `action` (an InstrumentClusterAction): -20 and nothing sent for
    // an invalid action, else the sending result (0 while the channel is closed).
    int reportAction(unsigned int action);

private:
    static const Route<MediaPlaybackStatusEndpoint> kRoutes[];  // The phone's message types.

    std::shared_ptr<IMediaPlaybackStatusCallbacks> mCallbacks;  // Set before registration.
};

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IMediaBrowserCallbacks.h"
#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"
#include "media_browser.pb.h"

// Endpoint of the media browser service: hands the phone's media nodes to the host and
// sends the head unit's node requests and actions. It keeps no browsing state. Callbacks
// are set before registering with the router; the senders may be called from any thread.
class MediaBrowserEndpoint : public ProtocolEndpointBase {
public:
    MediaBrowserEndpoint(uint8_t serviceId, IMessageRouter* router);

    void setCallbacks(const std::shared_ptr<IMediaBrowserCallbacks>& callbacks);

    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;

    void handleRootNode(const vesk::MediaRootNode& node);
    void handleSourceNode(const vesk::MediaSourceNode& node);
    void handleListNode(const vesk::MediaListNode& node);
    void handleSongNode(const vesk::MediaSongNode& node);

    // Fill one sub-record; copySourceNode leaves members of absent fields as they were.
    static void copySourceNode(const vesk::MediaSource& source, MediaSourceStruct* out);
    static void copyListNode(const vesk::MediaList& list, MediaListStruct* out);
    static void copySongNode(const vesk::MediaSong& song, MediaSongStruct* out);

    // MEDIA_GET_NODE with all three fields (value2 travels as int32); the sending result
    // (0 while the channel is closed).
    int mediaGetNode(const std::string& text1, unsigned int value2, bool flag3);
    // MEDIA_BROWSE_INPUT with `action` (an InstrumentClusterAction) and text2, also when empty:
    // -20 and nothing sent for an invalid action, else the sending result.
    int reportAction(const std::string& text2, unsigned int action);

private:
    static const Route<MediaBrowserEndpoint> kRoutes[];  // The phone's message types.

    std::shared_ptr<IMediaBrowserCallbacks> mCallbacks;  // Set before registration.
};

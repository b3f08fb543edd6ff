#pragma once

#include <cstdint>
#include <memory>

#include "EndpointAdapter.h"
#include "MediaPlaybackStatusEndpoint.h"

namespace libmiravo {

class IMediaStatusListener;
class MediaPlaybackStatusCallbacks;

// Passes the phone's playback status and metadata to the host's media status listener.
class LinuxMediaPlaybackStatusEndpoint
    : public EndpointAdapter<MediaPlaybackStatusEndpoint, MediaPlaybackStatusCallbacks> {
public:
    // `listener` is not owned and may be null.
    LinuxMediaPlaybackStatusEndpoint(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId,
                                     IMediaStatusListener* listener);
    ~LinuxMediaPlaybackStatusEndpoint() override;

    bool init() override;
    void shutdown() override;
    const char* name() const override { return "media playback status"; }

private:
    friend class MediaPlaybackStatusCallbacks;

    IMediaStatusListener* const mListener;  // Not owned; may be null.
};

}  // namespace libmiravo

#pragma once

#include "MediaPlaybackStatusStruct.h"

// Host handler of the media playback status channel; called on the reader thread,
// synchronously. Records live only during the call.
class IMediaPlaybackStatusCallbacks {
public:
    virtual ~IMediaPlaybackStatusCallbacks() = default;
    virtual void mediaPlaybackStatusCallback(const MediaPlaybackStatusStruct& status) = 0;
    virtual void mediaPlaybackMetadataCallback(const MediaPlaybackMetadataStruct& metadata) = 0;
};

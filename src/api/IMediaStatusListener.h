#pragma once

#include "StreamRecords.h"

namespace libmiravo {

// Media playback from the phone. Held as a plain, non-owning pointer; slot order is the
// host's ABI; the library never deletes it (protected non-virtual destructor, no slot).
// Both calls run on the link's reader thread; the record lives only during the call.
class IMediaStatusListener {
public:
    virtual void onMediaStatus(const MediaStatusInfo* status) = 0;
    virtual void onMediaMetadata(const MediaMetadataInfo* metadata) = 0;

protected:
    ~IMediaStatusListener() = default;
};

}  // namespace libmiravo

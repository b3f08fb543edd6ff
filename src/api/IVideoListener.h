#pragma once

#include <cstdint>

#include "StreamRecords.h"

namespace libmiravo {

// Video from the phone. Held as a plain, non-owning pointer; slot order is the host's
// ABI; the library never deletes it (protected non-virtual destructor, no slot). The
// record and the data live only during the call. A frame on the work-queue thread may
// overlap a codec configuration or a stop on the reader thread.
class IVideoListener {
public:
    // On the link's reader thread when the phone starts the video session.
    virtual void onStreamStart(const VideoStreamInfo* info) = 0;
    // On the reader thread when the phone stops the session; at every teardown of the
    // video adapter on the run-loop thread.
    virtual void onStreamStop(const VideoStreamInfo* info) = 0;
    // Codec configuration bytes on the reader thread; every encoded frame (payload without
    // the timestamp) on the video work-queue thread, acknowledged when the call returns.
    virtual void onStreamData(const VideoStreamInfo* info, const uint8_t* data,
                              uint32_t length) = 0;

protected:
    ~IVideoListener() = default;
};

}  // namespace libmiravo

#pragma once

#include <cstdint>

#include "StreamRecords.h"

namespace libmiravo {

// Audio from the phone; one listener serves every output stream, the record tells them
// apart. Held as a plain, non-owning pointer; slot order is the host's ABI; the library
// never deletes it (protected non-virtual destructor, no slot). The record and the data
// live only during the call.
class IAudioOutputListener {
public:
    // On the link's reader thread when the phone starts a session on the stream.
    virtual void onStreamStart(const AudioStreamInfo* info) = 0;
    // On the reader thread when the phone stops the session; on the run-loop thread at
    // teardown while a session is active.
    virtual void onStreamStop(const AudioStreamInfo* info) = 0;
    // On the reader thread for every frame (payload without the timestamp); the frame is
    // acknowledged when the call returns, and every other service waits meanwhile.
    virtual void onStreamData(const AudioStreamInfo* info, const uint8_t* data,
                              uint32_t length) = 0;

protected:
    ~IAudioOutputListener() = default;
};

}  // namespace libmiravo

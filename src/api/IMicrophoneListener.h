#pragma once

#include <cstdint>

#include "StreamRecords.h"

namespace libmiravo {

// The head unit's microphone for the phone. Held as a plain, non-owning pointer; slot
// order is the host's ABI; the library never deletes it (protected non-virtual
// destructor, no slot). The record lives only during the call.
class IMicrophoneListener {
public:
    // On the link's reader thread when the phone opens the microphone.
    virtual void onMicrophoneOpen(const AudioStreamInfo* info) = 0;
    // On the reader thread when the phone closes it; at teardown while it is open.
    virtual void onMicrophoneClose(const AudioStreamInfo* info) = 0;
    // On the microphone reader thread: fill at most `length` bytes of `buffer`; returns
    // the bytes delivered, 0 or less for none. May block until data is there.
    virtual int readMicrophone(const AudioStreamInfo* info, uint8_t* buffer, uint32_t length) = 0;

protected:
    ~IMicrophoneListener() = default;
};

}  // namespace libmiravo

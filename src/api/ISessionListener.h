#pragma once

#include <cstdint>

#include "MiravoTypes.h"

namespace libmiravo {

// Session state and focus events. Implemented by the host and registered through the
// public interface; held as a plain, non-owning pointer that must outlive the library's
// use of it. The slot order is the host's ABI: add nothing, reorder nothing. The library
// never deletes a listener, hence the protected non-virtual destructor (no slot).
//
// Calls come from several threads and may overlap; the library holds no lock around
// them. Each call blocks the thread that makes it.
class ISessionListener {
public:
    // On a state notifier thread, once per state change.
    virtual void onStateChanged(State state) = 0;
    // On the link's reader thread for each voice session notification (1 start, 2 end);
    // with 2 on the run-loop thread when the connection is torn down.
    virtual void onVoiceSession(uint8_t status) = 0;
    // On the reader thread for every audio focus request, after the head unit's focus was
    // answered; the request byte as the phone sent it, unknown values included.
    virtual void onAudioFocusRequest(uint8_t request) = 0;
    // On the reader thread for every video focus request, after the video focus was set.
    virtual void onVideoFocus(uint8_t mode) = 0;

protected:
    ~ISessionListener() = default;
};

}  // namespace libmiravo

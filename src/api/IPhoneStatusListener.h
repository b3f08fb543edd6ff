#pragma once

#include <cstdint>

namespace libmiravo {

// Call states from the phone. Held as a plain, non-owning pointer; slot order is the
// host's ABI; the library never deletes it (protected non-virtual destructor, no slot).
class IPhoneStatusListener {
public:
    // On the link's reader thread: once per call of a phone status, in list order, with
    // the call's position (low byte) and its state (0 unknown, 1 in call, 2 on hold,
    // 3 inactive, 4 incoming, 5 conferenced, 6 muted); once with (0, 0) for a status
    // that lists no call.
    virtual void onPhoneCallState(uint8_t index, uint8_t state) = 0;

protected:
    ~IPhoneStatusListener() = default;
};

}  // namespace libmiravo

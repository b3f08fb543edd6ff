#pragma once

#include "PhoneStatusStruct.h"

// Host handler of the phone status channel; called on the reader thread, synchronously.
class IPhoneStatusCallbacks {
public:
    virtual ~IPhoneStatusCallbacks() = default;
    // `status` and its calls live only during the call; copy what you keep.
    virtual void phoneStatusCallback(const PhoneStatusStruct& status) = 0;
};

#pragma once

#include <cstdint>

// Receiver of a vendor extension's channel data; runs on the transport reader thread.
class IVendorExtensionCallbacks {
public:
    virtual ~IVendorExtensionCallbacks() = default;
    // One whole channel message, exactly as received, valid only during the call. Returns a
    // vesk::MessageStatus value, the message's routing result (-253 and -7 make the router reply
    // with an error message). -251 is reserved for the link: it is reported as -7.
    virtual int dataAvailable(uint8_t* data, uint32_t length) = 0;
};

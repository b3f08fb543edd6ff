#pragma once

#include <cstdint>

namespace libmiravo {

// The host's Bluetooth RFCOMM byte stream, lent to the library for the wireless setup. The host
// owns it and keeps it alive while registered. The link must be a paired, encrypted one: the
// setup sends the access point's passphrase over it.
class ILinuxAccessoryTransport {
public:
    // Makes the stream ready for read and write; called at every setup start.
    virtual int open() = 0;
    // Ends the stream; a second call is harmless, and afterwards read returns without waiting.
    virtual int close() = 0;
    // Places 1 to `capacity` bytes in `buffer` and returns their count; 0 when nothing arrived
    // within a bounded time; negative when the stream failed. `flags` is always 0.
    virtual int read(uint8_t* buffer, int capacity, int flags) = 0;
    // Sends all `length` bytes of one frame; returns `length` on success, anything else on
    // failure. `flags` is always 0. Called from several threads, never at once.
    virtual int write(const uint8_t* data, int length, int flags) = 0;

protected:
    ~ILinuxAccessoryTransport() = default;
};

}  // namespace libmiravo

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "PhoneServices.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace testphone {

// What a scenario may do on the phone's link. Everything runs on the phone's one thread:
// calls come from the hooks and the tasks scheduled here.
class PhoneLink {
public:
    virtual ~PhoneLink() = default;

    // A typed message on a channel; encrypted once TLS is up, fragmented when long.
    virtual bool sendMessage(uint8_t channel, uint16_t type,
                             const google::protobuf::MessageLite& message) = 0;
    // An already typed message (2-byte type first), for raw payloads such as media data.
    virtual bool sendTyped(uint8_t channel, const std::string& typedBytes) = 0;
    // Bytes straight onto the socket, bypassing the frame layer.
    virtual bool sendWire(const std::string& bytes) = 0;

    // One readable line in the phone's log.
    virtual void log(const std::string& line) = 0;
    // Runs `task` on the phone's thread after `delayMs`.
    virtual void after(int delayMs, std::function<void()> task) = 0;
    // Milliseconds on the phone's monotonic clock.
    virtual int64_t nowMs() const = 0;

    // Channels opened so far; nullptr for a channel id the phone did not open.
    virtual const PhoneChannel* channel(uint8_t id) const = 0;
};

}  // namespace testphone

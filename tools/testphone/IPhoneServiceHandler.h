#pragma once

#include <cstdint>
#include <string>

#include "PhoneLink.h"
#include "PhoneServices.h"

namespace testphone {

// A scenario for one kind of service, registered with TestPhone::addServiceHandler. The
// phone calls it for every channel of that kind it opens, on the phone's thread.
class IPhoneServiceHandler {
public:
    virtual ~IPhoneServiceHandler() = default;

    // The head unit answered the open request with status 0.
    virtual void onChannelOpened(PhoneLink& link, const PhoneChannel& channel) {
        (void)link;
        (void)channel;
    }
    // A complete message on one of this handler's channels; `body` follows the type.
    // False when the handler does not take it (the phone logs and counts it).
    virtual bool onMessage(PhoneLink& link, const PhoneChannel& channel, uint16_t type,
                           const std::string& body) {
        (void)link;
        (void)channel;
        (void)type;
        (void)body;
        return false;
    }
    // The phone's closing steps (bye-bye or a misbehaviour) wait until every handler is
    // done; checked after every event.
    virtual bool isDone() const { return true; }
    // One line for the phone's summary; empty for none.
    virtual std::string summary() const { return std::string(); }
};

}  // namespace testphone

#pragma once

#include <cstdint>
#include <string>

// Host handler of the generic notification channel; every call runs on the transport reader
// thread. Strings and bytes belong to the received message and are valid only during the call.
class INotificationCallbacks {
public:
    virtual ~INotificationCallbacks() = default;
    // True on every subscribe, false on every unsubscribe (repeats are not filtered).
    virtual void notificationSubscriptionCallback(bool subscribed) = 0;
    // Absent text or id read "", absent data an empty range.
    virtual void notificationCallback(const std::string& text, bool hasId, const std::string& id,
                                      bool hasData, const uint8_t* data, uint32_t length) = 0;
    virtual void notificationAckCallback(const std::string& id) = 0;
};

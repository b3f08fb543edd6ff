#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "INotificationCallbacks.h"
#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"

namespace vesk {
class GenericNotificationAck;
class GenericNotificationMessage;
}  // namespace vesk

// Endpoint of the generic notification service: tracks whether the phone is subscribed, hands
// received notifications and acknowledgements to the host and sends the host's while the phone
// is subscribed. Register the callbacks before registering with the router; the senders may be
// called from any thread.
class NotificationEndpoint : public ProtocolEndpointBase {
public:
    NotificationEndpoint(uint8_t serviceId, IMessageRouter* router);

    void registerCallbacks(const std::shared_ptr<INotificationCallbacks>& callbacks);
    bool isSubscribed() const { return mSubscribed.load(std::memory_order_acquire); }

    // -5 while the phone is not subscribed, -20 for null data with a non-zero length (nothing
    // sent either way); otherwise the queueing result (0 while the channel is closed).
    int sendNotification(const std::string& text, bool hasId, const std::string& id, bool hasData,
                         const uint8_t* data, uint32_t length);
    // -5 while the phone is not subscribed; otherwise the queueing result.
    int ackNotification(const std::string& id);

    // -7 for every message, with the subscription unchanged, while no callbacks are registered.
    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;

private:
    // The type alone carries the meaning; any body is ignored.
    int handleSubscribe(uint8_t channel, const std::shared_ptr<IoBuffer>& message);
    int handleUnsubscribe(uint8_t channel, const std::shared_ptr<IoBuffer>& message);
    int handleNotification(const vesk::GenericNotificationMessage& notification);
    int handleAck(const vesk::GenericNotificationAck& ack);

    static const Route<NotificationEndpoint> kRoutes[];  // Message types to handlers.

    std::shared_ptr<INotificationCallbacks> mCallbacks;  // Shared with the host.
    std::atomic<bool> mSubscribed{false};  // Written by the reader thread, read by senders.
};

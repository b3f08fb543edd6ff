/*
 * Relays generic notifications between the phone and the host in both directions. Incoming
 * messages pass through routeMessage, which picks a handler from kRoutes, and the handler turns
 * the message into a call on mCallbacks. Subscribe and unsubscribe also flip mSubscribed, the flag
 * both senders test before they build a message.
 */
#include "NotificationEndpoint.h"

#include "notification.pb.h"
#include "protos.pb.h"

NotificationEndpoint::NotificationEndpoint(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router) {}

void NotificationEndpoint::registerCallbacks(
    const std::shared_ptr<INotificationCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

void NotificationEndpoint::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    service->mutable_generic_notification_service();
}

// The rawRoute handlers take the buffer itself, while the route handlers take a parsed message.
const Route<NotificationEndpoint> NotificationEndpoint::kRoutes[] = {
    rawRoute<&NotificationEndpoint::handleSubscribe>(vesk::GENERIC_NOTIFICATION_SUBSCRIBE),
    rawRoute<&NotificationEndpoint::handleUnsubscribe>(vesk::GENERIC_NOTIFICATION_UNSUBSCRIBE),
    route<&NotificationEndpoint::handleNotification>(vesk::GENERIC_NOTIFICATION_MESSAGE),
    route<&NotificationEndpoint::handleAck>(vesk::GENERIC_NOTIFICATION_ACK),
};

int NotificationEndpoint::routeMessage(uint8_t channel, uint16_t type,
                                       const std::shared_ptr<IoBuffer>& message) {
    // The handlers dereference mCallbacks without a test of their own, so this one has to stay
    // ahead of dispatch.
    if (!mCallbacks) return vesk::STATUS_INTERNAL_ERROR;
    return dispatch(*this, kRoutes, channel, type, message);
}

int NotificationEndpoint::handleSubscribe(uint8_t, const std::shared_ptr<IoBuffer>&) {
    mSubscribed.store(true, std::memory_order_release);  // Before the callback, so it may send.
    mCallbacks->notificationSubscriptionCallback(true);
    return vesk::STATUS_SUCCESS;
}

int NotificationEndpoint::handleUnsubscribe(uint8_t, const std::shared_ptr<IoBuffer>&) {
    // Cleared before the callback, so a send made from inside it is already refused.
    mSubscribed.store(false, std::memory_order_release);
    mCallbacks->notificationSubscriptionCallback(false);
    return vesk::STATUS_SUCCESS;
}

int NotificationEndpoint::handleNotification(const vesk::GenericNotificationMessage& notification) {
    // The host gets a pointer into the parsed message, not a copy, so it must not keep the pointer
    // beyond that message's life.
    const std::string& data = notification.data();
    mCallbacks->notificationCallback(
        notification.text(), notification.has_id(), notification.id(), notification.has_data(),
        reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
    return vesk::STATUS_SUCCESS;
}

int NotificationEndpoint::handleAck(const vesk::GenericNotificationAck& ack) {
    mCallbacks->notificationAckCallback(ack.id());
    return vesk::STATUS_SUCCESS;
}

int NotificationEndpoint::sendNotification(const std::string& text, bool hasId,
                                           const std::string& id, bool hasData, const uint8_t* data,
                                           uint32_t length) {
    if (!isSubscribed()) return vesk::STATUS_INVALID_CHANNEL;
    // Null with length 0 passes. Null with a length is refused even when hasData is false.
    if (data == nullptr && length > 0) return vesk::STATUS_INVALID_INPUT;
    vesk::GenericNotificationMessage notification;
    notification.set_text(text);
    if (hasId) notification.set_id(id);
    if (hasData) {
        // With hasData true and length 0 the field is still set, to an empty string, so empty data
        // differs from no data. The length test also keeps a null pointer away from the
        // std::string constructor.
        notification.set_data(length > 0 ? std::string(reinterpret_cast<const char*>(data), length)
                                         : std::string());
    }
    return sendMessage(vesk::GENERIC_NOTIFICATION_MESSAGE, notification);
}

int NotificationEndpoint::ackNotification(const std::string& id) {
    if (!isSubscribed()) return vesk::STATUS_INVALID_CHANNEL;
    vesk::GenericNotificationAck ack;
    ack.set_id(id);
    return sendMessage(vesk::GENERIC_NOTIFICATION_ACK, ack);
}

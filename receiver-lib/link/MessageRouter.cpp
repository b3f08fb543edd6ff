/*
 * Steers traffic between the frame layer and the protocol endpoints through two tables, one from
 * channel to service id and one from service id to endpoint. An incoming message is resolved
 * through both and handed to its endpoint, and some refusals are answered with a bare message
 * type. Channel open and close requests from the peer edit the first table and keep the channel
 * manager's registrations in step. Sends go through a manager pointer that init sets and shutdown
 * clears, so outside that span they are dropped or return STATUS_INVALID_CHANNEL. Call init before
 * registering endpoints, because it empties both tables. The authenticated flag gates opens and
 * closes, and a counter bounds how many refused messages are tolerated before it is set.
 */
#include "MessageRouter.h"

#include <algorithm>
#include <climits>

#include "Controller.h"
#include "IChannelManager.h"
#include "ProtoParse.h"
#include "ProtocolEndpointBase.h"
#include "VeskLog.h"
#include "protos.pb.h"

MessageRouter::MessageRouter() : mChannelManager(nullptr) { init(nullptr); }

// Listeners are kept as raw pointers and must stay alive until they are unregistered or shutdown
// clears the list. Registering one twice makes it run twice per change, and unregistering removes
// one entry at a time.
void MessageRouter::registerConnectionConfigurationListener(IConnectionConfigurationListener* l) {
    mListeners.push_back(l);
}

void MessageRouter::unregisterConnectionConfigurationListener(IConnectionConfigurationListener* l) {
    auto it = std::find(mListeners.begin(), mListeners.end(), l);
    if (it != mListeners.end()) mListeners.erase(it);
}

// Walks the live list, so a listener must not register or unregister anything from inside this
// call.
void MessageRouter::applyConnectionConfiguration(const vesk::ConnectionConfiguration& config) {
    for (IConnectionConfigurationListener* listener : mListeners) {
        listener->applyConnectionConfiguration(config);
    }
}

vesk::ConnectionConfiguration MessageRouter::getConnectionConfiguration() {
    vesk::ConnectionConfiguration merged;
    for (IConnectionConfigurationListener* listener : mListeners) {
        // Registration order matters: when two listeners set the same singular field, the later
        // one wins, while repeated fields are appended.
        merged.MergeFrom(listener->getConnectionConfiguration());
    }
    return merged;
}

// Writes the type as two bytes, high byte first, then the serialized body: type 0x0102 with a
// 5-byte body gives 7 bytes starting 01 02. On failure out is left empty, so a caller must test
// the result before sending.
bool MessageRouter::marshallProto(uint16_t type, const google::protobuf::MessageLite& message,
                                  IoBuffer* out) {
    out->start = out->end;
    if (!message.IsInitialized()) {
        veskLog("Cannot marshal %s: required fields missing", message.GetTypeName().c_str());
        return false;
    }
    size_t n = message.ByteSizeLong();
    // The limit leaves room for the two type bytes within int range and keeps the narrowing casts
    // below from losing bits.
    if (n > static_cast<size_t>(INT_MAX) - 2) {
        veskLog("Cannot marshal %s: %zu bytes", message.GetTypeName().c_str(), n);
        return false;
    }
    out->reset(static_cast<unsigned int>(n + 2));
    out->data[0] = static_cast<uint8_t>(type >> 8);
    out->data[1] = static_cast<uint8_t>(type & 0xff);
    if (!message.SerializeToArray(out->data + 2, static_cast<int>(n))) {
        out->start = out->end;
        return false;
    }
    return true;
}

int MessageRouter::queueOutgoingUnencrypted(uint8_t channel, void* data, unsigned int length) {
    IChannelManager* manager = mChannelManager.load(std::memory_order_acquire);
    if (manager == nullptr) return vesk::STATUS_INVALID_CHANNEL;
    return manager->queueOutgoingUnencrypted(channel, false, data, length);
}

void MessageRouter::setSslWrapper(ISslWrapper* ssl) {
    IChannelManager* manager = mChannelManager.load(std::memory_order_acquire);
    // The manager receives the wrapper before the flag is raised, so code that finds the session
    // authenticated does not run ahead of the manager's encryption setup. A null wrapper lowers
    // the flag again.
    if (manager != nullptr) manager->setSslWrapper(ssl);
    mAuthenticated.store(ssl != nullptr, std::memory_order_release);
}

int MessageRouter::queueOutgoing(uint8_t channel, void* data, unsigned int length) {
    IChannelManager* manager = mChannelManager.load(std::memory_order_acquire);
    if (manager == nullptr) return vesk::STATUS_INVALID_CHANNEL;
    return manager->queueOutgoing(channel, false, data, length, true);
}

void MessageRouter::populateServiceDiscoveryResponse(vesk::ServiceDiscoveryResponse* response) {
    // Entries are added in ascending service id, whatever order the endpoints were registered in.
    for (ProtocolEndpointBase* endpoint : mEndpoints) {
        if (endpoint != nullptr) endpoint->addDiscoveryInfo(response);
    }
}

// Closes a channel from this side. True means the channel was mapped, not that the peer was told:
// the mapping is dropped even when the notification could not be built or no manager is set.
bool MessageRouter::closeChannel(uint8_t channel) {
    if (mChannelToService[channel] == kNoService) return false;
    vesk::ChannelCloseNotification notification;
    IoBuffer buffer;
    IChannelManager* manager = mChannelManager.load(std::memory_order_acquire);
    if (marshallProto(vesk::MESSAGE_CHANNEL_CLOSE_NOTIFICATION, notification, &buffer) &&
        manager != nullptr) {
        manager->queueOutgoing(channel, true, buffer.begin(), buffer.size(), true);
    }
    mChannelToService[channel] = kNoService;
    return true;
}

// Starts a fresh session: mappings, endpoints, held channels, the authenticated flag and the
// refusal count all go back to empty. Configuration listeners survive, as only shutdown clears
// them.
bool MessageRouter::init(IChannelManager* channelManager) {
    mChannelManager.store(channelManager, std::memory_order_release);
    std::fill(std::begin(mChannelToService), std::end(mChannelToService), kNoService);
    std::fill(std::begin(mEndpoints), std::end(mEndpoints), nullptr);
    mController = nullptr;
    mHeldChannels.reset();
    mAuthenticated.store(false, std::memory_order_release);
    mRefusedBeforeAuthentication = 0;
    return true;
}

void MessageRouter::shutdown() {
    // Later sends see null and stop here, but a thread that has already loaded the pointer may
    // still be using it, so the manager must outlive such calls.
    mChannelManager.store(nullptr, std::memory_order_release);
    mListeners.clear();
}

// Keeps an unowned pointer, and the first endpoint to claim an id holds it. kNoService marks an
// unmapped channel and therefore cannot be a service id.
bool MessageRouter::registerService(ProtocolEndpointBase* endpoint) {
    if (endpoint == nullptr) return false;
    uint8_t service = endpoint->serviceId();
    if (service == kNoService || mEndpoints[service] != nullptr) return false;
    mEndpoints[service] = endpoint;
    return true;
}

// Replaces an endpoint that is already registered and never adds a new one. Open channels follow
// the replacement at once, because the channel table stores service ids rather than endpoint
// pointers.
bool MessageRouter::updateService(ProtocolEndpointBase* endpoint) {
    if (endpoint == nullptr) return false;
    uint8_t service = endpoint->serviceId();
    if (service == kNoService || mEndpoints[service] == nullptr) return false;
    mEndpoints[service] = endpoint;
    return true;
}

bool MessageRouter::updateService(Controller* controller) {
    // The cast selects the base-class overload; without it this call would resolve to itself and
    // recurse without end.
    const bool ok = updateService(static_cast<ProtocolEndpointBase*>(controller));
    if (ok && mEndpoints[0] == controller) mController = controller;
    return ok;
}

void MessageRouter::setupMapping(uint8_t service, uint8_t channel) {
    mChannelToService[channel] = service;
}

bool MessageRouter::openControlChannel(ProtocolEndpointBase* control) {
    if (control == nullptr || control->serviceId() != 0) return false;
    bool ok = registerService(control);
    setupMapping(0, 0);
    IChannelManager* channels = mChannelManager.load(std::memory_order_acquire);
    // ok is tested last so that the channel is registered even when registerService refused the
    // endpoint, for instance because service 0 was already taken.
    ok = channels != nullptr && channels->registerChannel(0, -128) == vesk::STATUS_SUCCESS && ok;
    control->onChannelOpened(0);
    return ok;
}

bool MessageRouter::openControlChannel(Controller* controller) {
    const bool ok = openControlChannel(static_cast<ProtocolEndpointBase*>(controller));
    // Depends on who holds slot 0 rather than on ok, so a controller whose channel registration
    // failed can still be told of unrecoverable errors.
    if (controller != nullptr && mEndpoints[0] == controller) mController = controller;
    return ok;
}

ProtocolEndpointBase* MessageRouter::endpoint(uint8_t service) const {
    return service == kNoService ? nullptr : mEndpoints[service];
}

int MessageRouter::routeMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message) {
    uint8_t service = mChannelToService[channel];
    if (service == kNoService) return vesk::STATUS_INVALID_CHANNEL;
    ProtocolEndpointBase* target = mEndpoints[service];
    if (target == nullptr) return vesk::STATUS_INVALID_SERVICE;
    if (!message) return vesk::STATUS_FRAMING_ERROR;

    int result;
    // Raw endpoints get the message whole, with no type extracted and no minimum size. For the
    // others, exactly two bytes is valid: a type with an empty body.
    if (target->wantsRawMessages()) {
        result = target->handleRawMessage(channel, message);
    } else {
        if (message->size() < 2) return vesk::STATUS_FRAMING_ERROR;
        result = target->routeMessage(channel, extractType(message->begin()), message);
    }

    // These two results become replies to the peer, and the caller then gets the outcome of
    // queuing the reply instead of the original status. Before authentication each such refusal is
    // counted first, so the peer cannot provoke replies without limit.
    if (result == vesk::STATUS_UNEXPECTED_MESSAGE) {
        if (!isAuthenticated() && refusedBeyondBound()) return STATUS_FLOOD_ERROR;
        VESK_LOG_REPEATABLE("Sending unexpected message on channel %d", channel);
        return sendBareType(channel, vesk::MESSAGE_UNEXPECTED_MESSAGE);
    }
    if (result == vesk::STATUS_INTERNAL_ERROR) {
        VESK_LOG_REPEATABLE("Sending internal error message on channel %d", channel);
        return sendBareType(channel, vesk::MESSAGE_INTERNAL_ERROR);
    }
    return result;
}

// The frame supplies only the channel; type and body are read from payload and length. The refusal
// count runs before the type is examined, so malformed and unknown messages count as well.
int MessageRouter::routeChannelControlMsg(const std::shared_ptr<Frame>& frame, void* payload,
                                          unsigned int length) {
    if (!frame || length < 2 || payload == nullptr) return vesk::STATUS_FRAMING_ERROR;
    // Before authentication every channel-control message is refused.
    if (!isAuthenticated() && refusedBeyondBound()) return STATUS_FLOOD_ERROR;
    uint8_t channel = frame->channel;
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    switch (extractType(bytes)) {
        case vesk::MESSAGE_CHANNEL_OPEN_REQUEST:
            return handleChannelOpen(channel, bytes + 2, length - 2);
        case vesk::MESSAGE_CHANNEL_CLOSE_NOTIFICATION:
            return handleChannelClose(channel, bytes + 2, length - 2);
        default:
            VESK_LOG_REPEATABLE("Sending unexpected message on channel %d", channel);
            return sendBareType(channel, vesk::MESSAGE_UNEXPECTED_MESSAGE);
    }
}

// Suppose channel 3 asks for service 9, which has no endpoint: the channel is registered just to
// carry the refusal and is marked held. If it then asks for service 7 and that is accepted, the
// held mark is cleared and the existing registration is reused. A request that does not parse gets
// no response.
int MessageRouter::handleChannelOpen(uint8_t channel, const uint8_t* body, unsigned int length) {
    vesk::ChannelOpenRequest request;
    if (!parseBytes(body, length, &request, __FILE__, __LINE__)) {
        return vesk::STATUS_INVALID_CHANNEL;
    }
    int8_t priority = static_cast<int8_t>(request.priority());

    if (!isAuthenticated()) {
        // Nothing but the control channel exists before authentication.
        VESK_LOG_REPEATABLE("Refusing channel open on channel %d before authentication", channel);
        sendChannelOpenResponse(channel, vesk::STATUS_AUTHENTICATION_FAILURE);
        return vesk::STATUS_AUTHENTICATION_FAILURE;
    }

    int status = vesk::STATUS_SUCCESS;
    int32_t requested = request.service_id();
    // The first failing check decides the status. The range check must precede the table lookups,
    // since the id comes from the peer and is used as an index.
    if (mChannelToService[channel] != kNoService) {
        status = vesk::STATUS_INVALID_CHANNEL;
    } else if (requested < 0 || requested >= kNoService) {
        status = vesk::STATUS_INVALID_SERVICE;
    } else if (channel == 0 && requested != 0) {
        status = vesk::STATUS_INVALID_SERVICE;
    } else if (mEndpoints[requested] == nullptr) {
        status = vesk::STATUS_INVALID_SERVICE;
    } else if (!mEndpoints[requested]->mayOpenChannel(channel)) {
        status = vesk::STATUS_BUSY;
    }

    IChannelManager* manager = mChannelManager.load(std::memory_order_acquire);
    if (status == vesk::STATUS_SUCCESS) {
        mChannelToService[channel] = static_cast<uint8_t>(requested);
        // An earlier refusal already registered this channel, so registering is skipped and the
        // priority in the new request is not passed on.
        if (mHeldChannels.test(channel)) {
            mHeldChannels.reset(channel);
            if (manager != nullptr) manager->setChannelRefused(channel, false);
        } else {
            status = manager != nullptr ? manager->registerChannel(channel, priority)
                                        : vesk::STATUS_INVALID_CHANNEL;
            // Undoes the mapping so that a later open of this channel is not rejected as already
            // in use.
            if (status != vesk::STATUS_SUCCESS) mChannelToService[channel] = kNoService;
        }
    } else if (manager != nullptr && mChannelToService[channel] == kNoService &&
               !mHeldChannels.test(channel) &&
               manager->registerChannel(channel, priority) == vesk::STATUS_SUCCESS) {
        // The refusal needs a queue on this channel; it stays until the channel is opened,
        // and takes no data meanwhile.
        mHeldChannels.set(channel);
        manager->setChannelRefused(channel, true);
    }

    // The response is queued before onChannelOpened runs, so it goes in ahead of anything the
    // endpoint sends from there.
    sendChannelOpenResponse(channel, status);
    // The checks above guarantee an endpoint for a successful open.
    if (status == vesk::STATUS_SUCCESS) mEndpoints[requested]->onChannelOpened(channel);
    return status;
}

// The endpoint may veto the close by returning false, which leaves the mapping in place. A channel
// held only for a refusal has no mapping, so closing it yields STATUS_INVALID_CHANNEL and it stays
// held.
int MessageRouter::handleChannelClose(uint8_t channel, const uint8_t* body, unsigned int length) {
    vesk::ChannelCloseNotification notification;
    if (!parseBytes(body, length, &notification, __FILE__, __LINE__)) {
        return vesk::STATUS_INVALID_CHANNEL;
    }
    if (!isAuthenticated()) {
        // Nothing may be closed before authentication, as nothing may be opened.
        VESK_LOG_REPEATABLE("Refusing channel close on channel %d before authentication", channel);
        return vesk::STATUS_AUTHENTICATION_FAILURE;
    }
    uint8_t service = mChannelToService[channel];
    if (service == kNoService) return vesk::STATUS_INVALID_CHANNEL;
    ProtocolEndpointBase* target = mEndpoints[service];
    if (target == nullptr) return vesk::STATUS_INVALID_SERVICE;
    if (!target->onChannelClosed(channel)) return vesk::STATUS_INTERNAL_ERROR;
    mChannelToService[channel] = kNoService;
    IChannelManager* manager = mChannelManager.load(std::memory_order_acquire);
    return manager != nullptr ? manager->unregisterChannel(channel) : vesk::STATUS_INVALID_CHANNEL;
}

void MessageRouter::sendChannelOpenResponse(uint8_t channel, int status) {
    vesk::ChannelOpenResponse response;
    // Channel manager results are plain ints and may lie outside the schema; STATUS_FLOOD_ERROR
    // (-252), for example, would go out as STATUS_INTERNAL_ERROR.
    response.set_status(vesk::MessageStatus_IsValid(status) ? static_cast<vesk::MessageStatus>(status)
                                                            : vesk::STATUS_INTERNAL_ERROR);
    IoBuffer buffer;
    IChannelManager* manager = mChannelManager.load(std::memory_order_acquire);
    if (manager == nullptr || !marshallProto(vesk::MESSAGE_CHANNEL_OPEN_RESPONSE, response, &buffer)) {
        return;
    }
    manager->queueOutgoing(channel, true, buffer.begin(), buffer.size(), true);
}

// Same layout as marshallProto produces for an empty body.
int MessageRouter::sendBareType(uint8_t channel, uint16_t type) {
    uint8_t bytes[2] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type & 0xff)};
    return queueOutgoing(channel, bytes, sizeof(bytes));
}

// If the bound were 3, calls one to three would return false, the fourth would log, stop the link
// and return true, and later calls would return true at the first test. The counter therefore
// stops one past the bound, and the host is told once per init.
bool MessageRouter::refusedBeyondBound() {
    if (mRefusedBeforeAuthentication > kMaxRefusedBeforeAuthentication) return true;
    if (++mRefusedBeforeAuthentication <= kMaxRefusedBeforeAuthentication) return false;
    veskLog(
        "unrecoverable error, flood error: the peer sent more than %u messages refused "
        "before authentication",
        static_cast<unsigned int>(kMaxRefusedBeforeAuthentication));
    // As the reply budget does: nothing more is taken or written, and the host is told.
    IChannelManager* manager = mChannelManager.load(std::memory_order_acquire);
    if (manager != nullptr) manager->prepareShutdown();
    unrecoverableError(static_cast<vesk::MessageStatus>(STATUS_FLOOD_ERROR));
    return true;
}

void MessageRouter::unrecoverableError(vesk::MessageStatus status) {
    // Service 0 may have been replaced (updateService) since the controller was opened.
    if (mController == nullptr || mEndpoints[0] != mController) {
        veskLog("Unrecoverable error %d with no controller registered", status);
        return;
    }
    mController->unrecoverableError(status);
}

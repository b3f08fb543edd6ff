/*
 * Stands in for the channel layer on both sides of a real router. Outgoing messages the router
 * queues are copied into a list under one mutex, where tests read, filter or wait for them;
 * nothing is framed or encrypted here. Incoming traffic bypasses the manager: the free functions
 * build a buffer or a control frame and call the router directly. The harness joins both
 * directions, so a test opens an endpoint, feeds it bytes and then looks at what was recorded.
 */
#include "RecordingChannelManager.h"

#include <cstring>

#include "Hex.h"
#include "MessageRouter.h"
#include "ProtocolEndpointBase.h"
#include "protos.pb.h"

bool RecordingChannelManager::init(MessageRouter* router) {
    std::lock_guard<std::mutex> hold(mLock);
    mRouter = router;
    return true;
}

void RecordingChannelManager::prepareShutdown() {
    std::lock_guard<std::mutex> hold(mLock);
    ++mPrepareShutdownCount;
}

void RecordingChannelManager::flushControllerChannelQueue() {
    std::lock_guard<std::mutex> hold(mLock);
    ++mFlushCount;
}

void RecordingChannelManager::shutdown() {
    std::lock_guard<std::mutex> hold(mLock);
    ++mShutdownCount;
    // Only the router and the registrations are dropped. Recorded messages, the TLS wrapper and
    // the counters stay readable after shutdown, while further sends fail because no channel is
    // registered.
    mRouter = nullptr;
    mChannels.clear();
}

unsigned int RecordingChannelManager::getMaxFragmentSize(int) { return 16128; }

int RecordingChannelManager::registerChannel(uint8_t channel, int8_t priority) {
    std::lock_guard<std::mutex> hold(mLock);
    // A second registration is refused and leaves the first priority in place.
    if (mChannels.count(channel) != 0) return vesk::STATUS_INVALID_CHANNEL;
    mChannels[channel] = priority;
    return vesk::STATUS_SUCCESS;
}

int RecordingChannelManager::unregisterChannel(uint8_t channel) {
    std::lock_guard<std::mutex> hold(mLock);
    // Erase returns the number of entries removed, so an unknown channel, or one already
    // unregistered, is reported as invalid.
    if (mChannels.erase(channel) == 0) return vesk::STATUS_INVALID_CHANNEL;
    return vesk::STATUS_SUCCESS;
}

int RecordingChannelManager::queueOutgoing(int channel, bool controlFrame, void* data,
                                           unsigned int length, bool encrypted) {
    {
        // The inner scope releases the lock before the notify below, so a woken waiter can take
        // the mutex at once.
        std::lock_guard<std::mutex> hold(mLock);
        if (mChannels.count(channel) == 0) return vesk::STATUS_INVALID_CHANNEL;
        // Checked after the registration, so an empty message on an unknown channel still fails;
        // on a known one it succeeds but leaves no record and wakes nobody.
        if (length == 0) return vesk::STATUS_SUCCESS;
        // The bytes are copied, so the caller may reuse or free its data once this returns.
        mSent.push_back(
            Sent{channel, controlFrame, encrypted,
                 std::string(static_cast<const char*>(data), static_cast<size_t>(length))});
    }
    mSentCond.notify_all();
    return vesk::STATUS_SUCCESS;
}

int RecordingChannelManager::queueOutgoing(int channel, bool controlFrame, void* data,
                                           unsigned int length) {
    // Both shorter forms go through the five-argument one, which keeps the registration check and
    // the recording in one place.
    return queueOutgoing(channel, controlFrame, data, length, true);
}

int RecordingChannelManager::queueOutgoingUnencrypted(int channel, bool controlFrame, void* data,
                                                      unsigned int length) {
    return queueOutgoing(channel, controlFrame, data, length, false);
}

// The receiving half is not modelled: this call and the three below report failure or no data
// whatever they are given.
int RecordingChannelManager::queueIncoming(const std::shared_ptr<IoBuffer>&) {
    return vesk::STATUS_FRAMING_ERROR;
}

bool RecordingChannelManager::getEncodedFrame(IoBuffer*) { return false; }

int RecordingChannelManager::getAdditionalBytesToRead(const uint8_t*) { return -1; }

std::shared_ptr<IoBuffer> RecordingChannelManager::framesToMessage(const std::shared_ptr<Channel>&,
                                                                   bool* error) {
    if (error != nullptr) *error = true;
    return nullptr;
}

void RecordingChannelManager::setSslWrapper(ISslWrapper* ssl) {
    std::lock_guard<std::mutex> hold(mLock);
    mSsl = ssl;
}

std::vector<RecordingChannelManager::Sent> RecordingChannelManager::sent() const {
    std::lock_guard<std::mutex> hold(mLock);
    // Returns a copy made under the lock, so the result does not change when more messages are
    // queued.
    return mSent;
}

std::vector<std::string> RecordingChannelManager::sentHex(int channel) const {
    std::lock_guard<std::mutex> hold(mLock);
    std::vector<std::string> out;
    for (const Sent& s : mSent) {
        if (s.channel == channel) out.push_back(toHex(s.bytes));
    }
    return out;
}

// The predicate runs with the mutex held and must not call back into this object, since the mutex
// is not recursive. Kept messages are moved to a new list in their old order.
void RecordingChannelManager::eraseSentIf(const std::function<bool(const Sent&)>& predicate) {
    std::lock_guard<std::mutex> hold(mLock);
    std::vector<Sent> kept;
    for (Sent& s : mSent) {
        if (!predicate(s)) kept.push_back(std::move(s));
    }
    mSent.swap(kept);
}

void RecordingChannelManager::clearSent() {
    std::lock_guard<std::mutex> hold(mLock);
    mSent.clear();
}

bool RecordingChannelManager::waitForSent(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mLock);
    // Compares the present size of the record, so messages removed by clearSent or eraseSentIf no
    // longer count. If enough are already there it returns at once; the condition is rechecked
    // after each wakeup, so spurious ones do no harm.
    return mSentCond.wait_for(hold, timeout, [&] { return mSent.size() >= count; });
}

bool RecordingChannelManager::isRegistered(uint8_t channel) const {
    std::lock_guard<std::mutex> hold(mLock);
    return mChannels.count(channel) != 0;
}

int RecordingChannelManager::priorityOf(uint8_t channel) const {
    std::lock_guard<std::mutex> hold(mLock);
    auto it = mChannels.find(channel);
    // -1000 lies outside the int8_t range of -128 to 127, so it cannot be mistaken for a
    // registered priority.
    return it == mChannels.end() ? -1000 : it->second;
}

ISslWrapper* RecordingChannelManager::sslWrapper() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mSsl;
}

MessageRouter* RecordingChannelManager::router() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mRouter;
}

int RecordingChannelManager::flushCount() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mFlushCount;
}

int RecordingChannelManager::prepareShutdownCount() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mPrepareShutdownCount;
}

int RecordingChannelManager::shutdownCount() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mShutdownCount;
}

std::string typedBytes(uint16_t type, const google::protobuf::MessageLite& message) {
    std::string bytes;
    // High byte first: type 0x0102 becomes 01 02, followed by the message body.
    bytes.push_back(static_cast<char>(type >> 8));
    bytes.push_back(static_cast<char>(type & 0xff));
    bytes += message.SerializePartialAsString();
    return bytes;
}

// Keep `bytes` within 65535, because the frame's length field is only 16 bits wide.
int feedControlFrame(MessageRouter* router, uint8_t channel, const std::string& bytes) {
    // Like the channel manager: the frame's buffer holds the payload.
    auto frame = std::make_shared<Frame>();
    frame->buffer = std::make_shared<IoBuffer>(static_cast<unsigned int>(bytes.size()));
    if (!bytes.empty()) std::memcpy(frame->buffer->data, bytes.data(), bytes.size());
    frame->channel = channel;
    frame->flags = FRAME_FLAG_CONTROL | vesk::FRAG_UNFRAGMENTED;
    frame->length = static_cast<uint16_t>(bytes.size());
    // The payload points into the buffer instead of holding its own copy, so it is valid only as
    // long as that buffer is.
    frame->payload = frame->buffer->data;
    return router->routeChannelControlMsg(frame, frame->payload,
                                          static_cast<unsigned int>(bytes.size()));
}

int openChannelThroughRouter(MessageRouter* router, uint8_t channel, int32_t serviceId,
                             int32_t priority) {
    vesk::ChannelOpenRequest request;
    request.set_priority(priority);
    request.set_service_id(serviceId);
    return feedControlFrame(router, channel,
                            typedBytes(vesk::MESSAGE_CHANNEL_OPEN_REQUEST, request));
}

int closeChannelThroughRouter(MessageRouter* router, uint8_t channel) {
    // No field is set, so the body serializes to nothing and the frame carries just the two type
    // bytes.
    vesk::ChannelCloseNotification notification;
    return feedControlFrame(router, channel,
                            typedBytes(vesk::MESSAGE_CHANNEL_CLOSE_NOTIFICATION, notification));
}

int feedBytes(MessageRouter* router, uint8_t channel, const std::string& bytes) {
    auto buffer = std::make_shared<IoBuffer>(static_cast<unsigned int>(bytes.size()));
    if (!bytes.empty()) std::memcpy(buffer->data, bytes.data(), bytes.size());
    // Goes in as an ordinary message, without the Frame and control flag that feedControlFrame
    // uses.
    return router->routeMessage(channel, buffer);
}

int feedMessage(MessageRouter* router, uint8_t channel, uint16_t type,
                const google::protobuf::MessageLite& message) {
    return feedBytes(router, channel, typedBytes(type, message));
}

RouterHarness::RouterHarness() {
    // The manager only stores the router's address here, so it can be set up before the router is
    // initialised.
    channels.init(&router);
    router.init(&channels);
    router.setSslWrapper(&ssl);
}

int RouterHarness::openEndpoint(ProtocolEndpointBase* endpoint, uint8_t channel,
                                int32_t priority) {
    // An endpoint already registered under its service id is not registered again, so it can be
    // opened repeatedly or registered by the test beforehand. A refused registration returns
    // before any open request is sent.
    if (router.endpoint(endpoint->serviceId()) != endpoint && !router.registerService(endpoint)) {
        return vesk::STATUS_INVALID_SERVICE;
    }
    int status = openChannelThroughRouter(&router, channel, endpoint->serviceId(), priority);
    if (status == vesk::STATUS_SUCCESS) {
        // Matches the big-endian type: high byte 0, low byte the response type. The size test must
        // come first, as it protects the two index reads. Other messages queued during the open
        // stay recorded, and after a failed open nothing is erased.
        channels.eraseSentIf([channel](const RecordingChannelManager::Sent& s) {
            return s.control && s.channel == channel && s.bytes.size() >= 2 && s.bytes[0] == 0 &&
                   s.bytes[1] == vesk::MESSAGE_CHANNEL_OPEN_RESPONSE;
        });
    }
    return status;
}

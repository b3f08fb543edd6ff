#include "ProtocolEndpointBase.h"

#include "protos.pb.h"

bool ProtocolEndpointBase::onChannelClosed(uint8_t /*channel*/) {
    return mChannelOpen.exchange(false, std::memory_order_acq_rel);
}

bool ProtocolEndpointBase::mayOpenChannel(uint8_t /*channel*/) {
    return !mChannelOpen.load(std::memory_order_acquire);
}

void ProtocolEndpointBase::onChannelOpened(uint8_t channel) {
    mChannelId.store(channel, std::memory_order_release);
    mChannelOpen.store(true, std::memory_order_release);
}

int ProtocolEndpointBase::routeMessage(uint8_t, uint16_t, const std::shared_ptr<IoBuffer>&) {
    return vesk::STATUS_INVALID_SERVICE;
}

int ProtocolEndpointBase::handleRawMessage(uint8_t, const std::shared_ptr<IoBuffer>&) {
    return vesk::STATUS_INVALID_SERVICE;
}

int ProtocolEndpointBase::queueOutgoing(void* data, unsigned int length) {
    if (!isChannelOpen()) return vesk::STATUS_SUCCESS;
    return mRouter->queueOutgoing(channelId(), data, length);
}

int ProtocolEndpointBase::queueOutgoingUnencrypted(void* data, unsigned int length) {
    if (!isChannelOpen()) return vesk::STATUS_SUCCESS;
    return mRouter->queueOutgoingUnencrypted(channelId(), data, length);
}

int ProtocolEndpointBase::sendMessage(uint16_t type, const google::protobuf::MessageLite& message) {
    if (!isChannelOpen()) return vesk::STATUS_SUCCESS;  // Dropped; nothing to marshal.
    IoBuffer buffer;
    if (!mRouter->marshallProto(type, message, &buffer)) return vesk::STATUS_INTERNAL_ERROR;
    return queueOutgoing(buffer.begin(), buffer.size());
}

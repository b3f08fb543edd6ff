/*
 * Keeps an endpoint's channel state in one atomic word and supplies the default handlers that
 * subclasses override. Opening stores the id together with the open bit, closing clears that bit,
 * and the queueing helpers load the word once and pass the id from that same load to the router.
 * While the channel is closed, sends report success without reaching the router.
 */
#include "ProtocolEndpointBase.h"

#include "protos.pb.h"

bool ProtocolEndpointBase::onChannelClosed(uint8_t /*channel*/) {
    // Clears just the open bit and returns the earlier word, so a second close in a row reports
    // false. The id stays: 0x105 becomes 0x005.
    const uint16_t was =
        mChannel.fetch_and(static_cast<uint16_t>(~kOpenBit), std::memory_order_acq_rel);
    return isOpen(was);
}

bool ProtocolEndpointBase::mayOpenChannel(uint8_t /*channel*/) {
    return !isChannelOpen();
}

void ProtocolEndpointBase::onChannelOpened(uint8_t channel) {
    mChannel.store(static_cast<uint16_t>(kOpenBit | channel), std::memory_order_release);
}

int ProtocolEndpointBase::routeMessage(uint8_t, uint16_t, const std::shared_ptr<IoBuffer>&) {
    return vesk::STATUS_INVALID_SERVICE;
}

int ProtocolEndpointBase::handleRawMessage(uint8_t, const std::shared_ptr<IoBuffer>&) {
    return vesk::STATUS_INVALID_SERVICE;
}

int ProtocolEndpointBase::queueOutgoing(void* data, unsigned int length) {
    const uint16_t state = mChannel.load(std::memory_order_acquire);
    if (!isOpen(state)) return vesk::STATUS_SUCCESS;
    return mRouter->queueOutgoing(channelOf(state), data, length);
}

int ProtocolEndpointBase::queueOutgoingUnencrypted(void* data, unsigned int length) {
    const uint16_t state = mChannel.load(std::memory_order_acquire);
    if (!isOpen(state)) return vesk::STATUS_SUCCESS;
    return mRouter->queueOutgoingUnencrypted(channelOf(state), data, length);
}

int ProtocolEndpointBase::sendMessage(uint16_t type, const google::protobuf::MessageLite& message) {
    if (!isChannelOpen()) return vesk::STATUS_SUCCESS;  // Dropped; nothing to marshal.
    IoBuffer buffer;
    if (!mRouter->marshallProto(type, message, &buffer)) return vesk::STATUS_INTERNAL_ERROR;
    // The channel may have closed since the check above; queueOutgoing loads the state again and
    // then drops the marshalled bytes.
    return queueOutgoing(buffer.begin(), buffer.size());
}

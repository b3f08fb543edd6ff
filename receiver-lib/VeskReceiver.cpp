/*
 * Forwards the transport threads' calls to the connection's ChannelManager, which holds the state
 * and does the locking. Only allocateBuffer does its work here, as it needs nothing from the
 * manager.
 */
#include "VeskReceiver.h"

VeskReceiver::VeskReceiver() = default;

int VeskReceiver::getAdditionalBytesToRead(const uint8_t* header) {
    return mChannelManager.getAdditionalBytesToRead(header);
}

std::shared_ptr<IoBuffer> VeskReceiver::allocateBuffer(unsigned int size) {
    return std::make_shared<IoBuffer>(size);
}

int VeskReceiver::queueIncoming(const std::shared_ptr<IoBuffer>& frameBytes) {
    return mChannelManager.queueIncoming(frameBytes);
}

bool VeskReceiver::getEncodedFrame(IoBuffer* out) { return mChannelManager.getEncodedFrame(out); }

bool VeskReceiver::takeFinalFrame(IoBuffer* out) { return mChannelManager.takeFinalFrame(out); }

bool VeskReceiver::hasFinalFrame() { return mChannelManager.hasFinalFrame(); }

// Also true when an earlier call queued the marker; false when channel 0 is not registered.
bool VeskReceiver::flushControllerChannelQueue() { return mChannelManager.flushOutgoing(); }

void VeskReceiver::prepareShutdown() { mChannelManager.prepareShutdown(); }

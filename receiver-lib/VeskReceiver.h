#pragma once

#include <cstdint>
#include <memory>

#include "ChannelManager.h"
#include "IoBuffer.h"

// The object built for one phone connection. The transport threads reach the
// channel manager through these forwarders.
class VeskReceiver {
public:
    VeskReceiver();

    VeskReceiver(const VeskReceiver&) = delete;
    VeskReceiver& operator=(const VeskReceiver&) = delete;

    // Reader thread.
    int getAdditionalBytesToRead(const uint8_t* header);
    // New buffer of exactly `size` bytes, window over all of it.
    std::shared_ptr<IoBuffer> allocateBuffer(unsigned int size);
    int queueIncoming(const std::shared_ptr<IoBuffer>& frameBytes);

    // Writer thread.
    bool getEncodedFrame(IoBuffer* out);
    // The framing-error notice left after the manager stopped; see ChannelManager.
    bool takeFinalFrame(IoBuffer* out);
    bool hasFinalFrame();

    // Stopping; true when the end marker was queued on channel 0.
    bool flushControllerChannelQueue();
    void prepareShutdown();

    ChannelManager& channelManager() { return mChannelManager; }

private:
    ChannelManager mChannelManager;  // Owned; the frame layer of this connection.
};

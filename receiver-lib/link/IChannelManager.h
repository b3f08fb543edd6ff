#pragma once

#include <cstdint>
#include <memory>

#include "Frame.h"
#include "IoBuffer.h"

// A peer that provokes more queued replies than the connection's budget allows (it sends
// faster than it reads): an unrecoverable error of its own. Not a vesk::MessageStatus value,
// whose set the schema fixes; -252 is a gap in it.
constexpr int STATUS_FLOOD_ERROR = -252;

class Channel;
class ISslWrapper;
class MessageRouter;

// Frame layer of the link: cuts outgoing messages into frames, joins incoming
// fragments and hands complete messages to the router.
class IChannelManager {
public:
    virtual ~IChannelManager() = default;

    virtual bool init(MessageRouter* router) = 0;
    virtual void prepareShutdown() = 0;
    virtual void flushControllerChannelQueue() = 0;
    virtual void shutdown() = 0;
    virtual unsigned int getMaxFragmentSize(int channel) = 0;
    virtual int registerChannel(uint8_t channel, int8_t priority) = 0;
    virtual int unregisterChannel(uint8_t channel) = 0;
    virtual int queueOutgoing(int channel, bool controlFrame, void* data, unsigned int length,
                              bool encrypted) = 0;
    virtual int queueOutgoing(int channel, bool controlFrame, void* data, unsigned int length) = 0;
    virtual int queueOutgoingUnencrypted(int channel, bool controlFrame, void* data,
                                         unsigned int length) = 0;
    virtual int queueIncoming(const std::shared_ptr<IoBuffer>& frameBytes) = 0;
    virtual bool getEncodedFrame(IoBuffer* out) = 0;
    virtual int getAdditionalBytesToRead(const uint8_t* header) = 0;
    virtual std::shared_ptr<IoBuffer> framesToMessage(const std::shared_ptr<Channel>& channel,
                                                      bool* error) = 0;
    virtual void setSslWrapper(ISslWrapper* ssl) = 0;
    // A channel registered only to carry the answer to a refused open takes no data:
    // a frame on it is a framing error until it is opened.
    virtual void setChannelRefused(uint8_t /*channel*/, bool /*refused*/) {}
};

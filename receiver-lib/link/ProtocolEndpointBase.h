#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "IMessageRouter.h"
#include "IoBuffer.h"

namespace vesk {
class ServiceDiscoveryResponse;
}

constexpr uint8_t kNoService = 255;

// Base of every service endpoint and of the Controller (service 0).
class ProtocolEndpointBase {
public:
    ProtocolEndpointBase(uint8_t serviceId, IMessageRouter* router, bool rawMessages = false)
        : mRouter(router), mServiceId(serviceId), mRawMessages(rawMessages) {}
    virtual ~ProtocolEndpointBase() = default;

    ProtocolEndpointBase(const ProtocolEndpointBase&) = delete;
    ProtocolEndpointBase& operator=(const ProtocolEndpointBase&) = delete;

    // Returns whether the channel was open, and closes it.
    virtual bool onChannelClosed(uint8_t channel);
    virtual bool mayOpenChannel(uint8_t channel);
    // Overrides call this first, then send what they send on opening.
    virtual void onChannelOpened(uint8_t channel);
    // message window still begins with the 2-byte type.
    virtual int routeMessage(uint8_t channel, uint16_t type,
                             const std::shared_ptr<IoBuffer>& message);
    virtual int handleRawMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message);
    virtual void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) = 0;

    uint8_t serviceId() const { return mServiceId; }
    uint8_t channelId() const { return channelOf(mChannel.load(std::memory_order_acquire)); }
    bool isChannelOpen() const { return isOpen(mChannel.load(std::memory_order_acquire)); }
    bool wantsRawMessages() const { return mRawMessages; }
    IMessageRouter* router() const { return mRouter; }

protected:
    // Dropped with result 0 while the channel is closed.
    int queueOutgoing(void* data, unsigned int length);
    int queueOutgoingUnencrypted(void* data, unsigned int length);

    // Marshals `message` with `type` and queues it encrypted on this channel; 0 without
    // marshalling while the channel is closed, STATUS_INTERNAL_ERROR when it cannot be marshalled.
    int sendMessage(uint16_t type, const google::protobuf::MessageLite& message);

private:
    // Open flag and channel id in one word, so a sender never pairs the flag of one
    // opening with the id of another.
    static constexpr uint16_t kOpenBit = 0x100;
    static bool isOpen(uint16_t state) { return (state & kOpenBit) != 0; }
    static uint8_t channelOf(uint16_t state) { return static_cast<uint8_t>(state & 0xFF); }

    std::atomic<uint16_t> mChannel{0};      // kOpenBit | channel id; written by the reader
                                            // thread, read anywhere.
    IMessageRouter* const mRouter;          // Unowned; outlives the endpoint's use.
    const uint8_t mServiceId;               // Key in the router; kNoService = none.
    const bool mRawMessages;                // Router calls handleRawMessage instead.
};

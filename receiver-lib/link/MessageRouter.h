#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "Frame.h"
#include "IMessageRouter.h"
#include "IoBuffer.h"
#include "protos.pb.h"

class Controller;
class IChannelManager;
class ProtocolEndpointBase;

// Messages a peer may have refused before authentication; the next one ends the link with
// STATUS_FLOOD_ERROR. An honest phone sends nothing but its version response and its TLS
// flights before AUTH_COMPLETE, so it has none refused; the bound leaves room for a phone out
// of step that retries a request or two, and keeps what a peer without credentials makes
// the head unit answer and log to a few dozen messages.
constexpr uint32_t kMaxRefusedBeforeAuthentication = 32;

// Delivers complete incoming messages to the endpoint that owns their channel, answers
// what no endpoint takes, handles channel open and close, and carries the endpoints'
// output to the channel manager.
class MessageRouter : public IMessageRouter {
public:
    MessageRouter();
    ~MessageRouter() override = default;

    MessageRouter(const MessageRouter&) = delete;
    MessageRouter& operator=(const MessageRouter&) = delete;

    void registerConnectionConfigurationListener(IConnectionConfigurationListener* l) override;
    void unregisterConnectionConfigurationListener(IConnectionConfigurationListener* l) override;
    void applyConnectionConfiguration(const vesk::ConnectionConfiguration& config) override;
    vesk::ConnectionConfiguration getConnectionConfiguration() override;
    // False, with `out` emptied, when the message lacks a required field or is too large.
    bool marshallProto(uint16_t type, const google::protobuf::MessageLite& message,
                       IoBuffer* out) override;
    int queueOutgoingUnencrypted(uint8_t channel, void* data, unsigned int length) override;
    // Also marks the link authenticated when `ssl` is not null.
    void setSslWrapper(ISslWrapper* ssl) override;
    int queueOutgoing(uint8_t channel, void* data, unsigned int length) override;
    void populateServiceDiscoveryResponse(vesk::ServiceDiscoveryResponse* response) override;
    bool closeChannel(uint8_t channel) override;

    bool init(IChannelManager* channelManager);
    void shutdown();
    bool registerService(ProtocolEndpointBase* endpoint);
    bool updateService(ProtocolEndpointBase* endpoint);
    // The same for a controller, which then takes the unrecoverable errors.
    bool updateService(Controller* controller);
    void setupMapping(uint8_t service, uint8_t channel);
    // Wires the control channel after init: registers `control` (service 0), maps channel 0
    // to it, registers channel 0 with the channel manager at the top priority and marks the
    // endpoint's channel open. False when a step failed (the others still run).
    bool openControlChannel(ProtocolEndpointBase* control);
    // The same for the controller, which then takes the unrecoverable errors.
    bool openControlChannel(Controller* controller);

    // Reader thread: one complete, non-control message whose window begins with its type.
    virtual int routeMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message);
    // Reader thread: one channel-control frame; payload/length are the frame's body.
    virtual int routeChannelControlMsg(const std::shared_ptr<Frame>& frame, void* payload,
                                       unsigned int length);
    // Hands the status to the controller (service 0), which reports it to the host.
    virtual void unrecoverableError(vesk::MessageStatus status);

    static uint16_t extractType(const uint8_t* bytes) {
        return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
    }

    // Service mapped to `channel`; kNoService when none.
    uint8_t serviceForChannel(uint8_t channel) const { return mChannelToService[channel]; }
    // Endpoint registered under `service`; null when none.
    ProtocolEndpointBase* endpoint(uint8_t service) const;
    bool isAuthenticated() const { return mAuthenticated.load(std::memory_order_acquire); }

private:
    int handleChannelOpen(uint8_t channel, const uint8_t* body, unsigned int length);
    int handleChannelClose(uint8_t channel, const uint8_t* body, unsigned int length);
    // Queues a ChannelOpenResponse with `status` on `channel` as an encrypted control frame.
    void sendChannelOpenResponse(uint8_t channel, int status);
    // Queues the bare 2-byte `type` encrypted on `channel`; the queueing status.
    int sendBareType(uint8_t channel, uint16_t type);
    // Counts one message refused before authentication. True when that passes
    // kMaxRefusedBeforeAuthentication: the link is then stopped and STATUS_FLOOD_ERROR
    // reported (once), and the message is to be dropped unanswered.
    bool refusedBeyondBound();

    uint8_t mChannelToService[256];                  // Service per channel; kNoService = unmapped.
    ProtocolEndpointBase* mEndpoints[255];           // Per service id; unowned; null = free.
    Controller* mController = nullptr;  // Unowned; service 0 when bound as a Controller.
    std::atomic<IChannelManager*> mChannelManager;   // Unowned; null before init and after shutdown.
    std::vector<IConnectionConfigurationListener*> mListeners;  // Unowned, registration order.
    std::bitset<256> mHeldChannels;  // Registered with the channel manager only to carry a refusal.
    std::atomic<bool> mAuthenticated{false};  // Set once the TLS wrapper is installed.
    uint32_t mRefusedBeforeAuthentication = 0;  // Reader thread; reset by init.
};

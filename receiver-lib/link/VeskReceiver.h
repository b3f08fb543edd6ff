#pragma once

#include <cstdint>
#include <memory>

#include "ChannelManager.h"
#include "ConnectionConfigurationCallbacksAdapter.h"
#include "Controller.h"
#include "IConnectionConfigurationCallbacks.h"
#include "IControllerCallbacks.h"
#include "IPingService.h"
#include "ISslWrapper.h"
#include "IoBuffer.h"
#include "MessageRouter.h"

class ProtocolEndpointBase;

// The object built for one phone connection: router, channel manager and controller
// (which owns the TLS wrapper and the ping service), wired together. The transport
// threads reach the channel manager through the forwarders.
class VeskReceiver {
public:
    // An SslWrapper and a ping service with interval 1000 ms, timeout 3000 ms, high-latency
    // threshold 200 ms and 5 tracked pings.
    VeskReceiver();
    // The given TLS wrapper and ping service, both owned from here.
    VeskReceiver(std::unique_ptr<ISslWrapper> ssl, std::unique_ptr<VeskService::IPingService> ping);

    VeskReceiver(const VeskReceiver&) = delete;
    VeskReceiver& operator=(const VeskReceiver&) = delete;

    // Wires the parts and opens channel 0 for the controller.
    bool init(const std::shared_ptr<IControllerCallbacks>& callbacks);
    // Queues the version request; 0.
    int start();
    bool registerService(ProtocolEndpointBase* endpoint);
    // Replaces a registered endpoint and announces it to the phone.
    bool updateService(ProtocolEndpointBase* endpoint);
    // False when an adapter is installed already.
    bool setTransportConfigurationListener(
        std::shared_ptr<IConnectionConfigurationCallbacks> callbacks);
    // Host thread, after the transport threads have ended: ping timer, TLS wrapper,
    // router, channel manager, in that order.
    void shutdown();

    // Reader thread.
    int getAdditionalBytesToRead(const uint8_t* header);
    // New buffer of exactly `size` bytes, window over all of it.
    std::shared_ptr<IoBuffer> allocateBuffer(unsigned int size);
    int queueIncoming(const std::shared_ptr<IoBuffer>& frameBytes);
    // Copies the bytes into a new buffer first.
    int queueIncoming(const void* data, unsigned int length);

    // Writer thread.
    bool getEncodedFrame(IoBuffer* out);
    // The framing-error notice left after the manager stopped; see ChannelManager.
    bool takeFinalFrame(IoBuffer* out);
    bool hasFinalFrame();

    // Stopping; true when the end marker was queued on channel 0.
    bool flushControllerChannelQueue();
    void prepareShutdown();

    MessageRouter& router() { return mRouter; }
    ChannelManager& channelManager() { return mChannelManager; }
    Controller& controller() { return mController; }

private:
    MessageRouter mRouter;            // Owned; routes messages to the endpoints.
    ChannelManager mChannelManager;   // Owned; the frame layer of this connection.
    Controller mController;           // Owned; service 0, owns the TLS wrapper and ping service.
    std::shared_ptr<ConnectionConfigurationCallbacksAdapter> mConfigurationAdapter;  // Or null.
};

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "IChannelManager.h"
#include "ISslWrapper.h"
#include "MessageRouter.h"
#include "PassThroughTlsWrapper.h"

class ProtocolEndpointBase;

// An IChannelManager that records what the link core hands it, so endpoint tests can run
// through the real MessageRouter. Like the real one, sending on a channel that is not
// registered returns STATUS_INVALID_CHANNEL and records nothing. Thread-safe.
class RecordingChannelManager : public IChannelManager {
public:
    struct Sent {
        int channel;        // Channel the message was queued on.
        bool control;       // Queued as a channel-control frame.
        bool encrypted;     // Queued for encryption.
        std::string bytes;  // The whole message, type included.
    };

    bool init(MessageRouter* router) override;
    void prepareShutdown() override;
    void flushControllerChannelQueue() override;
    void shutdown() override;
    unsigned int getMaxFragmentSize(int channel) override;
    int registerChannel(uint8_t channel, int8_t priority) override;
    int unregisterChannel(uint8_t channel) override;
    int queueOutgoing(int channel, bool controlFrame, void* data, unsigned int length,
                      bool encrypted) override;
    int queueOutgoing(int channel, bool controlFrame, void* data, unsigned int length) override;
    int queueOutgoingUnencrypted(int channel, bool controlFrame, void* data,
                                 unsigned int length) override;
    int queueIncoming(const std::shared_ptr<IoBuffer>& frameBytes) override;
    bool getEncodedFrame(IoBuffer* out) override;
    int getAdditionalBytesToRead(const uint8_t* header) override;
    std::shared_ptr<IoBuffer> framesToMessage(const std::shared_ptr<Channel>& channel,
                                              bool* error) override;
    void setSslWrapper(ISslWrapper* ssl) override;

    // Everything queued so far, oldest first.
    std::vector<Sent> sent() const;
    // Bytes (as "00 08 08 00" hex) of every message queued on `channel`, oldest first.
    std::vector<std::string> sentHex(int channel) const;
    // Forgets what was sent.
    void clearSent();
    // Forgets the sent messages for which `predicate` is true.
    void eraseSentIf(const std::function<bool(const Sent&)>& predicate);
    // Waits until at least `count` messages have been queued in all.
    bool waitForSent(size_t count, std::chrono::milliseconds timeout) const;

    bool isRegistered(uint8_t channel) const;
    int priorityOf(uint8_t channel) const;  // -1000 when not registered.
    ISslWrapper* sslWrapper() const;
    MessageRouter* router() const;
    int flushCount() const;
    int prepareShutdownCount() const;
    int shutdownCount() const;

private:
    mutable std::mutex mLock;                   // Guards everything below.
    mutable std::condition_variable mSentCond;  // Signalled for every queued message.
    MessageRouter* mRouter = nullptr;           // Unowned; set by init.
    std::map<int, int> mChannels;               // Registered channel -> priority.
    std::vector<Sent> mSent;                    // Queued messages, oldest first.
    ISslWrapper* mSsl = nullptr;                // Unowned; last installed wrapper.
    int mFlushCount = 0;                        // flushControllerChannelQueue calls.
    int mPrepareShutdownCount = 0;              // prepareShutdown calls.
    int mShutdownCount = 0;                     // shutdown calls.
};

// Sends a channel-open request for `serviceId` as a channel-control frame on `channel`.
int openChannelThroughRouter(MessageRouter* router, uint8_t channel, int32_t serviceId,
                             int32_t priority = 0);
// Sends a channel-close notification as a channel-control frame on `channel`.
int closeChannelThroughRouter(MessageRouter* router, uint8_t channel);
// Sends raw channel-control bytes on `channel`.
int feedControlFrame(MessageRouter* router, uint8_t channel, const std::string& bytes);
// Routes `type` followed by the serialized `message` on `channel` (partial serialisation,
// so malformed messages can be fed too).
int feedMessage(MessageRouter* router, uint8_t channel, uint16_t type,
                const google::protobuf::MessageLite& message);
// Routes the raw bytes (type included) on `channel`.
int feedBytes(MessageRouter* router, uint8_t channel, const std::string& bytes);
// 2-byte big-endian type followed by the partial serialization of `message`.
std::string typedBytes(uint16_t type, const google::protobuf::MessageLite& message);

// A real MessageRouter over a RecordingChannelManager, wired like the receiver does it and
// already authenticated, so endpoint tests can open channels and feed messages:
//   RouterHarness h; MyEndpoint ep(5, &h.router); h.openEndpoint(&ep, 3);
//   feedMessage(&h.router, 3, type, msg); h.channels.sentHex(3);
struct RouterHarness {
    RouterHarness();

    // Registers `endpoint` and opens `channel` for it; the open's status (0 when open).
    // The channel-open response is cleared from the record.
    int openEndpoint(ProtocolEndpointBase* endpoint, uint8_t channel, int32_t priority = 0);

    RecordingChannelManager channels;  // What the router queued.
    MessageRouter router;              // The real router.
    PassThroughTlsWrapper ssl;         // Installed so channels may be opened.
};

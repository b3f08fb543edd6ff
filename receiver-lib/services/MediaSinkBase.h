#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"

namespace vesk {
class Config;
class Setup;
class Start;
class Stop;
class VideoFocusRequestNotification;
class UpdateUiConfigReply;
class ActionTakenNotification;
}  // namespace vesk

// Base of the video and audio sinks: dispatches a media channel's messages to the
// handlers below, keeps the session id, the max unacked value and the allowed
// configuration indices, and sends the configuration reply and acknowledgements.
// Configure (setters, resetAllowedConfigurations) before the channel can deliver a setup.
class MediaSinkBase : public ProtocolEndpointBase {
public:
    MediaSinkBase(uint8_t serviceId, IMessageRouter* router);
    ~MediaSinkBase() override = default;

    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;

    // One MEDIA_MESSAGE_ACK with one timestamp per frame (ack = their number). True when
    // the send step returned 0, which includes a closed channel. Any thread.
    bool ackFrames(int sessionId, const std::vector<uint64_t>& timestamps);
    // One MEDIA_MESSAGE_ACK with ack = count and no timestamps.
    bool ackFrames(int sessionId, unsigned int count);

    // Sends MEDIA_MESSAGE_CONFIG; `status` must be a vesk::Config::Status value, otherwise
    // nothing is sent.
    virtual void sendConfig(int status);

    // Replaces the allowed configuration list (count 0 allows every configuration). False,
    // list unchanged, when count or an index exceeds the configurations.
    bool resetAllowedConfigurations(const unsigned int* indices, unsigned int count);

    // -20 and unchanged when `codecType` is not a vesk::MediaCodecType value.
    int setCodecType(int codecType);
    int codecType() const { return mCodecType.load(std::memory_order_relaxed); }
    void setMaxUnacked(uint32_t maxUnacked) { mMaxUnacked = maxUnacked; }
    uint32_t maxUnacked() const { return mMaxUnacked; }
    int sessionId() const { return mSessionId.load(std::memory_order_relaxed); }

protected:
    virtual int handleSetup(int codecType) = 0;
    virtual int handleCodecConfig(void* data, unsigned int length) = 0;
    // The media bytes are message window start + payloadOffset up to window end.
    virtual void handleDataAvailable(uint64_t timestamp, const std::shared_ptr<IoBuffer>& message,
                                     unsigned int payloadOffset) = 0;
    virtual void playbackStart(int sessionId) = 0;
    virtual void playbackStop(int sessionId) = 0;
    virtual int handleMediaConfiguration(int configurationIndex) = 0;
    virtual bool handleVideoFocusRequest(const vesk::VideoFocusRequestNotification& request) = 0;
    virtual bool handleUpdateUiConfigReply(const vesk::UpdateUiConfigReply& reply) = 0;
    virtual bool handleActionTakenNotification(
        const vesk::ActionTakenNotification& notification) = 0;
    virtual int getNumberOfConfigurations() const = 0;
    // False when the sink lacks the host callbacks its handlers need; such messages are
    // then answered with STATUS_INTERNAL_ERROR instead of being handled.
    virtual bool hasCallbacks() const { return true; }

    int handleStart(const vesk::Start& start);
    int handleStop(const vesk::Stop& stop);

    void storeCodecType(int codecType) { mCodecType.store(codecType, std::memory_order_relaxed); }

    // Sends MEDIA_MESSAGE_CONFIG with `status` and max unacked, offering `addIndex` each
    // allowed index in list order (every configuration, ascending, when the list is empty).
    // Nothing is sent when `status` is not a vesk::Config::Status value.
    void sendConfigWith(int status,
                        const std::function<void(unsigned int index, vesk::Config* config)>& addIndex);

private:
    static const Route<MediaSinkBase> kRoutes[];  // Media message types to handlers.

    int onData(uint8_t channel, const std::shared_ptr<IoBuffer>& message);
    int onCodecConfig(uint8_t channel, const std::shared_ptr<IoBuffer>& message);
    // Check the callbacks, then hand the message to its handler above.
    int onSetup(const vesk::Setup& setup);
    int onStop(const vesk::Stop& stop);
    int onVideoFocusRequest(const vesk::VideoFocusRequestNotification& request);
    int onUpdateUiConfigReply(const vesk::UpdateUiConfigReply& reply);
    int onActionTakenNotification(const vesk::ActionTakenNotification& notification);

    bool sendAck(int sessionId, unsigned int count, const std::vector<uint64_t>* timestamps);
    // Logs and returns STATUS_INTERNAL_ERROR for a sink without callbacks, else 0.
    int checkCallbacks(uint16_t type) const;

    std::atomic<int32_t> mCodecType{0};             // vesk::MediaCodecType value; 0 = none yet.
    std::atomic<int32_t> mSessionId{-1};            // Id of the last MEDIA_MESSAGE_START.
    uint32_t mMaxUnacked = 0;                       // Sent in every vesk::Config.
    std::vector<uint32_t> mAllowedConfigurations;   // Empty = every configuration allowed.
};

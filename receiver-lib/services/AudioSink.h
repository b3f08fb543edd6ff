#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "IAudioSinkCallbacks.h"
#include "MediaSinkBase.h"

namespace vesk {
class AudioConfiguration;
}

// Endpoint of one audio output stream (media, guidance, system audio or telephony).
// Callback object i serves configuration i; a start selects the current one, which then
// receives codec configuration, audio blocks, start and stop. Configure before
// registration; sendUnderflowNotification and ackFrames may be called from any thread.
class AudioSink : public MediaSinkBase {
public:
    AudioSink(uint8_t serviceId, IMessageRouter* router);
    ~AudioSink() override = default;

    // Appends the callback object of the next configuration; false for an empty pointer.
    bool addCallbacks(const std::shared_ptr<IAudioSinkCallbacks>& callbacks);
    // -20 and unchanged when `streamType` is not a vesk::AudioStreamType value.
    int setStreamType(int streamType);
    int streamType() const { return mStreamType; }
    // Appends a configuration with all three fields and returns its index.
    int addSupportedConfiguration(unsigned int samplingRate, unsigned int bitsPerSample,
                                  unsigned int channels);

    // Sends MEDIA_MESSAGE_AUDIO_UNDERFLOW_NOTIFICATION for the stream `sessionId`.
    void sendUnderflowNotification(int sessionId);

    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;

protected:
    int handleSetup(int codecType) override;
    int handleCodecConfig(void* data, unsigned int length) override;
    void handleDataAvailable(uint64_t timestamp, const std::shared_ptr<IoBuffer>& message,
                             unsigned int payloadOffset) override;
    void playbackStart(int sessionId) override;
    void playbackStop(int sessionId) override;
    int handleMediaConfiguration(int configurationIndex) override;
    bool handleVideoFocusRequest(const vesk::VideoFocusRequestNotification& request) override;
    bool handleUpdateUiConfigReply(const vesk::UpdateUiConfigReply& reply) override;
    bool handleActionTakenNotification(
        const vesk::ActionTakenNotification& notification) override;
    int getNumberOfConfigurations() const override;

private:
    // Callback object of the current configuration index, or null.
    IAudioSinkCallbacks* current() const;

    std::vector<std::shared_ptr<IAudioSinkCallbacks>> mCallbacks;  // Shared with the host; one per configuration.
    std::vector<std::shared_ptr<vesk::AudioConfiguration>> mConfigurations;  // Owned; index = position.
    int32_t mStreamType = 0;                // vesk::AudioStreamType; 0 = not set.
    int32_t mCurrentConfigurationIndex = 0;  // Reader thread only; compared unsigned.
};

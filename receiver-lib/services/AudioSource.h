#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "IAudioSourceCallbacks.h"
#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"

namespace vesk {
class Ack;
class MicrophoneRequest;
}  // namespace vesk

// Endpoint of the microphone (media source) service: answers the phone's microphone
// requests through the host callbacks, sends microphone blocks and hands the phone's
// acknowledgements to the host. Microphone state and send credits live with the host.
// Set the callbacks and the format before registration; send may run on any thread.
class AudioSource : public ProtocolEndpointBase {
public:
    AudioSource(uint8_t serviceId, IMessageRouter* router);
    ~AudioSource() override = default;

    void setCallbacks(const std::shared_ptr<IAudioSourceCallbacks>& callbacks);
    // The format advertised in discovery; negative values are logged and stored as 0.
    void setConfig(int samplingRate, int bitsPerSample, int channels);

    // Sends one MEDIA_MESSAGE_DATA: type 0, the 8-byte big-endian timestamp, then a copy of
    // the buffer's window. Nothing while the channel is closed. While an open request is
    // being answered, other threads wait until its response is queued.
    void send(uint64_t timestamp, const std::shared_ptr<IoBuffer>& buffer);
    // Sends MEDIA_MESSAGE_MICROPHONE_RESPONSE; session_id only when status is 0.
    void microphoneResponse(int status, int sessionId);

    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;

protected:
    int handleAck(const vesk::Ack& ack);
    int handleMicrophoneRequest(const vesk::MicrophoneRequest& request);

private:
    static const Route<AudioSource> kRoutes[];  // Microphone message types to handlers.

    std::shared_ptr<IAudioSourceCallbacks> mCallbacks;  // Shared with the host; set before registration.
    const int32_t mCodecType;                           // vesk::MediaCodecType; always PCM.
    uint32_t mSamplingRate = 0;                         // Advertised sampling rate.
    uint32_t mBitsPerSample = 0;                        // Advertised bits per sample.
    uint32_t mChannels = 0;                             // Advertised channel count.
    // Held from an open request's callback until its response is queued, and by send: a
    // reader the callback starts cannot get data out ahead of the response.
    std::recursive_mutex mOpenLock;
};

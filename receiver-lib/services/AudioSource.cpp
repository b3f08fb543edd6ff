#include "AudioSource.h"

#include <cstring>

#include "MessageRoutes.h"
#include "VeskLog.h"
#include "media.pb.h"
#include "protos.pb.h"

AudioSource::AudioSource(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router), mCodecType(vesk::MEDIA_CODEC_AUDIO_PCM) {}

void AudioSource::setCallbacks(const std::shared_ptr<IAudioSourceCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

void AudioSource::setConfig(int samplingRate, int bitsPerSample, int channels) {
    if (samplingRate < 0 || bitsPerSample < 0 || channels < 0) {
        veskLog("Attempting to set negative values for audio source config. Setting values to "
                "zero instead.");
    }
    // Each value is clamped on its own, before the cast could turn a negative into a huge number:
    // 16000, -1, 1 is stored as 16000, 0, 1.
    mSamplingRate = samplingRate < 0 ? 0 : static_cast<uint32_t>(samplingRate);
    mBitsPerSample = bitsPerSample < 0 ? 0 : static_cast<uint32_t>(bitsPerSample);
    mChannels = channels < 0 ? 0 : static_cast<uint32_t>(channels);
}

void AudioSource::send(uint64_t timestamp, const std::shared_ptr<IoBuffer>& buffer) {
    if (!buffer || !isChannelOpen()) return;
    unsigned int n = buffer->size();
    // Without this limit n + 10 would wrap around, and the buffer would be too small for the copy
    // below.
    if (n > UINT32_MAX - 10) return;
    IoBuffer out(n + 10);
    out.data[0] = 0;
    out.data[1] = 0;
    for (int i = 0; i < 8; ++i) {
        // Most significant byte first: i = 0 shifts by 56 and fills byte 2, i = 7 shifts by 0 and
        // fills byte 9. The timestamp 0x0102030405060708 thus starts with 0x01 and ends with 0x08,
        // and the audio follows at byte 10.
        out.data[2 + i] = static_cast<uint8_t>(timestamp >> (56 - 8 * i));
    }
    if (n > 0) std::memcpy(out.data + 10, buffer->begin(), n);
    // Taken only after the block is assembled, so copying does not hold up a request. The mutex is
    // recursive because the open callback runs with it held and may call send on the same thread.
    std::lock_guard<std::recursive_mutex> afterResponse(mOpenLock);
    queueOutgoing(out.data, n + 10);
}

void AudioSource::microphoneResponse(int status, int sessionId) {
    vesk::MicrophoneResponse response;
    response.set_status(status);
    if (status == vesk::STATUS_SUCCESS) response.set_session_id(sessionId);
    sendMessage(vesk::MEDIA_MESSAGE_MICROPHONE_RESPONSE, response);
}

// Being a static member, the table may name the protected handlers in its initializer.
const Route<AudioSource> AudioSource::kRoutes[] = {
    route<&AudioSource::handleAck>(vesk::MEDIA_MESSAGE_ACK),
    route<&AudioSource::handleMicrophoneRequest>(vesk::MEDIA_MESSAGE_MICROPHONE_REQUEST),
};

int AudioSource::routeMessage(uint8_t channel, uint16_t type,
                              const std::shared_ptr<IoBuffer>& message) {
    return dispatch(*this, kRoutes, channel, type, message);
}

int AudioSource::handleAck(const vesk::Ack& ack) {
    if (!mCallbacks) {
        VESK_LOG_REPEATABLE(
            "Microphone source of service %d has no callbacks, acknowledgement refused",
            serviceId());
        return vesk::STATUS_INTERNAL_ERROR;
    }
    mCallbacks->ackCallback(ack.session_id(), ack.ack());
    return vesk::STATUS_SUCCESS;
}

int AudioSource::handleMicrophoneRequest(const vesk::MicrophoneRequest& request) {
    // Not for a close: its callback joins a reader that may be sending.
    std::unique_lock<std::recursive_mutex> answering(mOpenLock, std::defer_lock);
    if (request.open()) answering.lock();
    int result;
    if (!mCallbacks) {
        VESK_LOG_REPEATABLE("Microphone source of service %d has no callbacks, request refused",
                            serviceId());
        result = vesk::STATUS_INTERNAL_ERROR;
    } else if (request.open()) {
        result = mCallbacks->microphoneRequestCallback(true, request.request_flag_2(),
                                                       request.request_flag_3(),
                                                       request.max_unacked());
    } else {
        result = mCallbacks->microphoneRequestCallback(false, false, false, 0);
    }
    if (result >= 0) {
        microphoneResponse(vesk::STATUS_SUCCESS, result);
        return vesk::STATUS_SUCCESS;
    }
    microphoneResponse(result, 0);
    return vesk::STATUS_INTERNAL_ERROR;
}

void AudioSource::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    vesk::MediaSourceService* source = service->mutable_media_source_service();
    source->set_available_type(static_cast<vesk::MediaCodecType>(mCodecType));
    vesk::AudioConfiguration* config = source->mutable_audio_config();
    config->set_sampling_rate(mSamplingRate);
    config->set_number_of_bits(mBitsPerSample);
    config->set_number_of_channels(mChannels);
}

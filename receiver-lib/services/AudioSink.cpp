/*
 * Advertises the formats of one audio output and passes the stream's events to host callbacks.
 * Setup is put to all callback objects in turn until one refuses, whereas codec configuration,
 * audio blocks, start and stop reach just the one picked by mCurrentConfigurationIndex.
 * handleMediaConfiguration moves that index and current() turns it into a pointer. Callbacks and
 * configurations live in two separate lists matched by position, so they must be added in the same
 * order.
 */
#include "AudioSink.h"

#include "VeskLog.h"
#include "media.pb.h"
#include "protos.pb.h"

AudioSink::AudioSink(uint8_t serviceId, IMessageRouter* router)
    : MediaSinkBase(serviceId, router) {}

bool AudioSink::addCallbacks(const std::shared_ptr<IAudioSinkCallbacks>& callbacks) {
    if (!callbacks) {
        veskLog("Audio sink of service %d: empty callbacks not added", serviceId());
        return false;
    }
    // The position in this list is the configuration index the object serves, so an empty pointer
    // is refused above instead of taking up a slot.
    mCallbacks.push_back(callbacks);
    return true;
}

int AudioSink::setStreamType(int streamType) {
    if (!vesk::AudioStreamType_IsValid(streamType)) {
        veskLog("Audio stream type %d is not valid", streamType);
        return vesk::STATUS_INVALID_INPUT;
    }
    mStreamType = streamType;
    return vesk::STATUS_SUCCESS;
}

int AudioSink::addSupportedConfiguration(unsigned int samplingRate, unsigned int bitsPerSample,
                                         unsigned int channels) {
    auto configuration = std::make_shared<vesk::AudioConfiguration>();
    configuration->set_sampling_rate(samplingRate);
    configuration->set_number_of_bits(bitsPerSample);
    configuration->set_number_of_channels(channels);
    mConfigurations.push_back(configuration);
    // The index is the size after the append minus one: the third configuration added returns 2.
    return static_cast<int>(mConfigurations.size()) - 1;
}

void AudioSink::sendUnderflowNotification(int sessionId) {
    vesk::AudioUnderflowNotification notification;
    notification.set_session_id(sessionId);
    sendMessage(vesk::MEDIA_MESSAGE_AUDIO_UNDERFLOW_NOTIFICATION, notification);
}

void AudioSink::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    vesk::MediaSinkService* sink = service->mutable_media_sink_service();
    // Both were checked when set; a sink whose owner never set them leaves them absent.
    if (vesk::MediaCodecType_IsValid(codecType())) {
        sink->set_available_type(static_cast<vesk::MediaCodecType>(codecType()));
    } else {
        veskLog("Audio sink of service %d has no codec type", serviceId());
    }
    if (vesk::AudioStreamType_IsValid(mStreamType)) {
        sink->set_audio_type(static_cast<vesk::AudioStreamType>(mStreamType));
    } else {
        veskLog("Audio sink of service %d has no stream type", serviceId());
    }
    // Entries are added in list order, so an entry's position in the response equals the index
    // addSupportedConfiguration returned for it.
    for (const std::shared_ptr<vesk::AudioConfiguration>& configuration : mConfigurations) {
        vesk::AudioConfiguration* entry = sink->add_audio_configs();
        entry->set_sampling_rate(configuration->sampling_rate());
        entry->set_number_of_bits(configuration->number_of_bits());
        entry->set_number_of_channels(configuration->number_of_channels());
    }
}

IAudioSinkCallbacks* AudioSink::current() const {
    // The unsigned cast lets one comparison reject both ends: an index of -1 becomes 4294967295
    // and fails the size test like any other index past the end. The starting value 0 selects the
    // first callback object until another is chosen.
    uint32_t index = static_cast<uint32_t>(mCurrentConfigurationIndex);
    return index < mCallbacks.size() ? mCallbacks[index].get() : nullptr;
}

int AudioSink::handleSetup(int codecType) {
    for (const std::shared_ptr<IAudioSinkCallbacks>& callbacks : mCallbacks) {
        // The first non-zero answer ends the setup: later objects are not asked and no ready
        // message is sent. Objects asked earlier have already accepted by then and are not told of
        // the refusal.
        if (callbacks->setupCallback(codecType) != 0) return vesk::STATUS_MEDIA_CONFIG_MISMATCH;
    }
    sendConfig(vesk::Config::STATUS_READY);
    return vesk::STATUS_SUCCESS;
}

int AudioSink::handleCodecConfig(void* data, unsigned int length) {
    IAudioSinkCallbacks* callbacks = current();
    if (callbacks == nullptr) return vesk::STATUS_INTERNAL_ERROR;
    return callbacks->codecConfigCallback(static_cast<unsigned char*>(data), length);
}

void AudioSink::handleDataAvailable(uint64_t timestamp, const std::shared_ptr<IoBuffer>& message,
                                    unsigned int payloadOffset) {
    IAudioSinkCallbacks* callbacks = current();
    // The offset test keeps the subtraction below from wrapping around. An offset equal to the
    // size passes and delivers a block of length 0; a message of 100 bytes with offset 10 delivers
    // 90.
    if (callbacks == nullptr || !message || payloadOffset > message->size()) return;
    // The shared buffer goes along with the raw pointer into it, so a callback that needs the
    // bytes after returning can keep a reference to the buffer.
    callbacks->dataAvailableCallback(sessionId(), timestamp, message,
                                     message->begin() + payloadOffset,
                                     message->size() - payloadOffset);
}

void AudioSink::playbackStart(int sessionId) {
    if (IAudioSinkCallbacks* callbacks = current()) callbacks->playbackStartCallback(sessionId);
}

void AudioSink::playbackStop(int sessionId) {
    if (IAudioSinkCallbacks* callbacks = current()) callbacks->playbackStopCallback(sessionId);
}

int AudioSink::handleMediaConfiguration(int configurationIndex) {
    // Checked against the callback list, not the configuration list, because current() indexes the
    // callbacks. A negative index turns into a huge unsigned value and is refused too; on refusal
    // the previous selection stays in force.
    if (static_cast<uint32_t>(configurationIndex) >= mCallbacks.size()) {
        return vesk::STATUS_INTERNAL_ERROR;
    }
    mCurrentConfigurationIndex = configurationIndex;
    return vesk::STATUS_SUCCESS;
}

// The three handlers from here on concern video and user interface messages; an audio sink has no
// callback for them and answers false without looking at the content.
bool AudioSink::handleVideoFocusRequest(const vesk::VideoFocusRequestNotification&) {
    return false;
}

bool AudioSink::handleUpdateUiConfigReply(const vesk::UpdateUiConfigReply&) { return false; }

bool AudioSink::handleActionTakenNotification(const vesk::ActionTakenNotification&) {
    return false;
}

int AudioSink::getNumberOfConfigurations() const {
    // Counts advertised configurations, which is independent of how many callback objects were
    // added.
    return static_cast<int>(mConfigurations.size());
}

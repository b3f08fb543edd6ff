#include "MediaSinkBase.h"

#include "VeskLog.h"
#include "media.pb.h"
#include "protos.pb.h"

MediaSinkBase::MediaSinkBase(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router) {}

int MediaSinkBase::checkCallbacks(uint16_t type) const {
    if (hasCallbacks()) return vesk::STATUS_SUCCESS;
    veskLog("Media sink of service %d has no callbacks, message of type %d refused",
            serviceId(), type);
    return vesk::STATUS_INTERNAL_ERROR;
}

const MessageHandler<MediaSinkBase> MediaSinkBase::kHandlers[] = {
    {vesk::MEDIA_MESSAGE_DATA, &MediaSinkBase::onData},
    {vesk::MEDIA_MESSAGE_CODEC_CONFIG, &MediaSinkBase::onCodecConfig},
    {vesk::MEDIA_MESSAGE_SETUP, &MediaSinkBase::onSetup},
    {vesk::MEDIA_MESSAGE_START, &MediaSinkBase::onStart},
    {vesk::MEDIA_MESSAGE_STOP, &MediaSinkBase::onStop},
    {vesk::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, &MediaSinkBase::onVideoFocusRequest},
    {vesk::MEDIA_MESSAGE_UPDATE_UI_CONFIG_REPLY, &MediaSinkBase::onUpdateUiConfigReply},
    {vesk::MEDIA_MESSAGE_ACTION_TAKEN_NOTIFICATION, &MediaSinkBase::onActionTakenNotification},
};

int MediaSinkBase::routeMessage(uint8_t channel, uint16_t type,
                                const std::shared_ptr<IoBuffer>& message) {
    if (!message || message->size() < 2) return vesk::STATUS_FRAMING_ERROR;
    const MessageHandler<MediaSinkBase>* entry = findMessageHandler(kHandlers, type);
    if (entry == nullptr) {
        veskLog("Failed to dispatch message of type %d size=%zu", type,
                static_cast<size_t>(message->size()));
        return vesk::STATUS_UNEXPECTED_MESSAGE;
    }
    return (this->*entry->handle)(channel, message);
}

int MediaSinkBase::onData(uint8_t /*channel*/, const std::shared_ptr<IoBuffer>& message) {
    size_t bodyLength = messageBodyLength(*message);
    if (bodyLength < 8) {
        veskLog("Framing error: message size too small, len=%zu", bodyLength);
        return vesk::STATUS_FRAMING_ERROR;
    }
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_DATA);
    if (status != vesk::STATUS_SUCCESS) return status;
    const uint8_t* body = messageBody(*message);
    uint64_t timestamp = 0;
    for (int i = 0; i < 8; ++i) timestamp = (timestamp << 8) | body[i];
    handleDataAvailable(timestamp, message, 10);
    return vesk::STATUS_SUCCESS;
}

int MediaSinkBase::onCodecConfig(uint8_t /*channel*/, const std::shared_ptr<IoBuffer>& message) {
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_CODEC_CONFIG);
    if (status != vesk::STATUS_SUCCESS) return status;
    handleCodecConfig(message->begin() + 2, message->size() - 2);  // Result not used.
    return vesk::STATUS_SUCCESS;
}

template <typename Msg, typename Handle>
int MediaSinkBase::parseAndHandle(uint16_t type, const std::shared_ptr<IoBuffer>& message,
                                  Handle handle) {
    Msg parsed;
    if (!parseBody(message, &parsed, __FILE__, __LINE__)) return vesk::STATUS_UNEXPECTED_MESSAGE;
    int status = checkCallbacks(type);
    if (status != vesk::STATUS_SUCCESS) return status;
    return handle(parsed);
}

namespace {

int handledStatus(bool handled) {
    return handled ? vesk::STATUS_SUCCESS : vesk::STATUS_UNEXPECTED_MESSAGE;
}

}  // namespace

int MediaSinkBase::onSetup(uint8_t /*channel*/, const std::shared_ptr<IoBuffer>& message) {
    return parseAndHandle<vesk::Setup>(vesk::MEDIA_MESSAGE_SETUP, message,
                                       [this](const vesk::Setup& m) { return handleSetup(m.type()); });
}

int MediaSinkBase::onStart(uint8_t /*channel*/, const std::shared_ptr<IoBuffer>& message) {
    // handleStart takes the session id before it checks the callbacks.
    vesk::Start start;
    if (!parseBody(message, &start, __FILE__, __LINE__)) return vesk::STATUS_UNEXPECTED_MESSAGE;
    return handleStart(start);
}

int MediaSinkBase::onStop(uint8_t /*channel*/, const std::shared_ptr<IoBuffer>& message) {
    return parseAndHandle<vesk::Stop>(vesk::MEDIA_MESSAGE_STOP, message,
                                      [this](const vesk::Stop& m) { return handleStop(m); });
}

int MediaSinkBase::onVideoFocusRequest(uint8_t /*channel*/,
                                       const std::shared_ptr<IoBuffer>& message) {
    return parseAndHandle<vesk::VideoFocusRequestNotification>(
        vesk::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, message,
        [this](const auto& m) { return handledStatus(handleVideoFocusRequest(m)); });
}

int MediaSinkBase::onUpdateUiConfigReply(uint8_t /*channel*/,
                                         const std::shared_ptr<IoBuffer>& message) {
    return parseAndHandle<vesk::UpdateUiConfigReply>(
        vesk::MEDIA_MESSAGE_UPDATE_UI_CONFIG_REPLY, message,
        [this](const auto& m) { return handledStatus(handleUpdateUiConfigReply(m)); });
}

int MediaSinkBase::onActionTakenNotification(uint8_t /*channel*/,
                                             const std::shared_ptr<IoBuffer>& message) {
    return parseAndHandle<vesk::ActionTakenNotification>(
        vesk::MEDIA_MESSAGE_ACTION_TAKEN_NOTIFICATION, message,
        [this](const auto& m) { return handledStatus(handleActionTakenNotification(m)); });
}

int MediaSinkBase::handleStart(const vesk::Start& start) {
    mSessionId.store(start.session_id(), std::memory_order_relaxed);
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_START);
    if (status != vesk::STATUS_SUCCESS) return status;
    status = handleMediaConfiguration(static_cast<int>(start.configuration_index()));
    if (status != vesk::STATUS_SUCCESS) return status;
    playbackStart(sessionId());
    return vesk::STATUS_SUCCESS;
}

int MediaSinkBase::handleStop(const vesk::Stop& /*stop*/) {
    playbackStop(sessionId());
    return vesk::STATUS_SUCCESS;
}

void MediaSinkBase::sendConfig(int status) {
    sendConfigWith(status, [](unsigned int index, vesk::Config* config) {
        config->add_configuration_indices(index);
    });
}

void MediaSinkBase::sendConfigWith(
    int status, const std::function<void(unsigned int index, vesk::Config* config)>& addIndex) {
    if (!vesk::Config_Status_IsValid(status)) {
        veskLog("Config status %d is not valid, nothing sent", status);
        return;
    }
    vesk::Config config;
    config.set_status(static_cast<vesk::Config_Status>(status));
    config.set_max_unacked(mMaxUnacked);
    if (!mAllowedConfigurations.empty()) {
        for (uint32_t index : mAllowedConfigurations) addIndex(index, &config);
    } else {
        int count = getNumberOfConfigurations();
        for (int i = 0; i < count; ++i) addIndex(static_cast<unsigned int>(i), &config);
    }
    sendMessage(vesk::MEDIA_MESSAGE_CONFIG, config);
}

bool MediaSinkBase::resetAllowedConfigurations(const unsigned int* indices, unsigned int count) {
    int configurations = getNumberOfConfigurations();
    unsigned int n = configurations > 0 ? static_cast<unsigned int>(configurations) : 0;
    if (count > n) return false;
    if (count > 0 && indices == nullptr) return false;
    for (unsigned int i = 0; i < count; ++i) {
        if (indices[i] > n - 1) return false;
    }
    mAllowedConfigurations.assign(indices, indices + count);
    return true;
}

int MediaSinkBase::setCodecType(int codecType) {
    if (!vesk::MediaCodecType_IsValid(codecType)) {
        veskLog("Media codec type %d is not valid", codecType);
        return vesk::STATUS_INVALID_INPUT;
    }
    storeCodecType(codecType);
    return vesk::STATUS_SUCCESS;
}

bool MediaSinkBase::ackFrames(int sessionId, const std::vector<uint64_t>& timestamps) {
    return sendAck(sessionId, static_cast<unsigned int>(timestamps.size()), &timestamps);
}

bool MediaSinkBase::ackFrames(int sessionId, unsigned int count) {
    return sendAck(sessionId, count, nullptr);
}

bool MediaSinkBase::sendAck(int sessionId, unsigned int count,
                            const std::vector<uint64_t>* timestamps) {
    vesk::Ack ack;
    ack.set_session_id(sessionId);
    ack.set_ack(count);
    if (timestamps != nullptr) {
        for (uint64_t t : *timestamps) ack.add_receive_timestamp_ns(t);
    }
    return sendMessage(vesk::MEDIA_MESSAGE_ACK, ack) == vesk::STATUS_SUCCESS;
}

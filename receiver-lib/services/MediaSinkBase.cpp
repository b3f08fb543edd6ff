#include "MediaSinkBase.h"

#include "ProtoParse.h"
#include "VeskLog.h"
#include "media.pb.h"
#include "protos.pb.h"

MediaSinkBase::MediaSinkBase(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router) {}

int MediaSinkBase::checkCallbacks(uint16_t type) const {
    if (hasCallbacks()) return vesk::STATUS_SUCCESS;
    VESK_LOG_REPEATABLE("Media sink of service %d has no callbacks, message of type %d refused",
                        serviceId(), type);
    return vesk::STATUS_INTERNAL_ERROR;
}

// Data and codec config use raw routes because their handlers take the buffer itself; the others
// take a parsed message.
const Route<MediaSinkBase> MediaSinkBase::kRoutes[] = {
    rawRoute<&MediaSinkBase::onData>(vesk::MEDIA_MESSAGE_DATA),
    rawRoute<&MediaSinkBase::onCodecConfig>(vesk::MEDIA_MESSAGE_CODEC_CONFIG),
    route<&MediaSinkBase::onSetup>(vesk::MEDIA_MESSAGE_SETUP),
    route<&MediaSinkBase::handleStart>(vesk::MEDIA_MESSAGE_START),
    route<&MediaSinkBase::onStop>(vesk::MEDIA_MESSAGE_STOP),
    route<&MediaSinkBase::onVideoFocusRequest>(vesk::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST),
    route<&MediaSinkBase::onUpdateUiConfigReply>(vesk::MEDIA_MESSAGE_UPDATE_UI_CONFIG_REPLY),
    route<&MediaSinkBase::onActionTakenNotification>(vesk::MEDIA_MESSAGE_ACTION_TAKEN_NOTIFICATION),
};

int MediaSinkBase::routeMessage(uint8_t channel, uint16_t type,
                                const std::shared_ptr<IoBuffer>& message) {
    if (!message || message->size() < 2) return vesk::STATUS_FRAMING_ERROR;
    const Route<MediaSinkBase>* row = findRoute(kRoutes, type);
    if (row == nullptr) {
        VESK_LOG_REPEATABLE("Failed to dispatch message of type %d size=%zu", type,
                            static_cast<size_t>(message->size()));
        return vesk::STATUS_UNEXPECTED_MESSAGE;
    }
    return row->invoke(*this, *row, channel, message);
}

int MediaSinkBase::onData(uint8_t /*channel*/, const std::shared_ptr<IoBuffer>& message) {
    size_t bodyLength = messageBodyLength(*message);
    // Exactly 8 bytes pass and give an empty payload after the timestamp. This comes before the
    // callback check, so a short message is a framing error even for a sink without callbacks.
    if (bodyLength < 8) {
        veskLog("Framing error: message size too small, len=%zu", bodyLength);
        return vesk::STATUS_FRAMING_ERROR;
    }
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_DATA);
    if (status != vesk::STATUS_SUCCESS) return status;
    const uint8_t* body = messageBody(*message);
    uint64_t timestamp = 0;
    // Reads the timestamp most significant byte first: a body starting 00 00 00 00 00 00 01 02
    // gives 0x0102, or 258.
    for (int i = 0; i < 8; ++i) timestamp = (timestamp << 8) | body[i];
    // 10 skips the 2-byte type and the 8-byte timestamp.
    handleDataAvailable(timestamp, message, 10);
    return vesk::STATUS_SUCCESS;
}

int MediaSinkBase::onCodecConfig(uint8_t /*channel*/, const std::shared_ptr<IoBuffer>& message) {
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_CODEC_CONFIG);
    if (status != vesk::STATUS_SUCCESS) return status;
    // The pointer leads into the message buffer and carries no ownership; a message holding just
    // the type gives length 0.
    handleCodecConfig(message->begin() + 2, message->size() - 2);  // Result not used.
    return vesk::STATUS_SUCCESS;
}

namespace {

// A handler that returns false gives its message the same status as one of unknown type.
int handledStatus(bool handled) {
    return handled ? vesk::STATUS_SUCCESS : vesk::STATUS_UNEXPECTED_MESSAGE;
}

}  // namespace

// The parsed messages below reach the sink only when it has its callbacks; handleStart
// takes the session id before it checks them.
int MediaSinkBase::onSetup(const vesk::Setup& setup) {
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_SETUP);
    return status != vesk::STATUS_SUCCESS ? status : handleSetup(setup.type());
}

int MediaSinkBase::onStop(const vesk::Stop& stop) {
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_STOP);
    return status != vesk::STATUS_SUCCESS ? status : handleStop(stop);
}

int MediaSinkBase::onVideoFocusRequest(const vesk::VideoFocusRequestNotification& request) {
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST);
    return status != vesk::STATUS_SUCCESS ? status
                                          : handledStatus(handleVideoFocusRequest(request));
}

int MediaSinkBase::onUpdateUiConfigReply(const vesk::UpdateUiConfigReply& reply) {
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_UPDATE_UI_CONFIG_REPLY);
    return status != vesk::STATUS_SUCCESS ? status
                                          : handledStatus(handleUpdateUiConfigReply(reply));
}

int MediaSinkBase::onActionTakenNotification(const vesk::ActionTakenNotification& notification) {
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_ACTION_TAKEN_NOTIFICATION);
    return status != vesk::STATUS_SUCCESS
               ? status
               : handledStatus(handleActionTakenNotification(notification));
}

int MediaSinkBase::handleStart(const vesk::Start& start) {
    // Stored even if the start is refused below, so sessionId() names the last start received, not
    // the last one that began playback.
    mSessionId.store(start.session_id(), std::memory_order_relaxed);
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_START);
    if (status != vesk::STATUS_SUCCESS) return status;
    // The sink must accept the configuration before playback starts; otherwise its status is
    // returned and playbackStart is not called.
    status = handleMediaConfiguration(static_cast<int>(start.configuration_index()));
    if (status != vesk::STATUS_SUCCESS) return status;
    playbackStart(sessionId());
    return vesk::STATUS_SUCCESS;
}

int MediaSinkBase::handleStop(const vesk::Stop& /*stop*/) {
    // The stop message itself is not consulted: the id is that of the last start, or -1 if none
    // has arrived.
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
        // An empty list means no restriction: with 3 configurations, indices 0, 1 and 2 are
        // offered; with 0 or fewer, none.
        int count = getNumberOfConfigurations();
        for (int i = 0; i < count; ++i) addIndex(static_cast<unsigned int>(i), &config);
    }
    sendMessage(vesk::MEDIA_MESSAGE_CONFIG, config);
}

bool MediaSinkBase::resetAllowedConfigurations(const unsigned int* indices, unsigned int count) {
    int configurations = getNumberOfConfigurations();
    // A negative number of configurations is treated as 0, which leaves count 0 as the one
    // acceptable input.
    unsigned int n = configurations > 0 ? static_cast<unsigned int>(configurations) : 0;
    if (count > n) return false;
    if (count > 0 && indices == nullptr) return false;
    for (unsigned int i = 0; i < count; ++i) {
        // n - 1 cannot wrap, because inside the loop count is at least 1 and n is no smaller. With
        // n = 3, index 2 passes and 3 is refused; repeated indices are accepted.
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
    // storeCodecType does no checking itself, so the value has to be validated before this call.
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
    // Null marks the count-only form. An empty vector adds no timestamps either, but its ack is 0.
    if (timestamps != nullptr) {
        for (uint64_t t : *timestamps) ack.add_receive_timestamp_ns(t);
    }
    return sendMessage(vesk::MEDIA_MESSAGE_ACK, ack) == vesk::STATUS_SUCCESS;
}

/*
 * Decodes the messages of a media channel and passes each to a handler method, and builds the
 * config and ack messages that go back. Most message types follow one path in routeMessage: parse
 * the body, check that callbacks are set, call the handler and turn its result into a status. The
 * session id stored by a start message is shared state: the stop path reads it again.
 */
#include "MediaSinkBase.h"

#include "ProtoParse.h"
#include "VeskLog.h"
#include "media.pb.h"
#include "protos.pb.h"

MediaSinkBase::MediaSinkBase(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router) {}

// Run before a handler is called, so that handlers can rely on callbacks being there.
int MediaSinkBase::checkCallbacks(uint16_t type) const {
    if (hasCallbacks()) return vesk::STATUS_SUCCESS;
    veskLog("Media sink of service %d has no callbacks, message of type %d refused",
            serviceId(), type);
    return vesk::STATUS_INTERNAL_ERROR;
}

int MediaSinkBase::routeMessage(uint8_t /*channel*/, uint16_t type,
                                const std::shared_ptr<IoBuffer>& message) {
    // The first two bytes precede the body and are skipped here, since the type arrives as a
    // parameter. Without this check the subtraction below would wrap for a shorter message.
    if (!message || message->size() < 2) return vesk::STATUS_FRAMING_ERROR;
    uint8_t* body = message->begin() + 2;
    size_t bodyLength = message->size() - 2;

    switch (type) {
        case vesk::MEDIA_MESSAGE_DATA: {
            // Exactly 8 bytes pass: a timestamp with no media data behind it.
            if (bodyLength < 8) {
                veskLog("Framing error: message size too small, len=%zu", bodyLength);
                return vesk::STATUS_FRAMING_ERROR;
            }
            int status = checkCallbacks(type);
            if (status != vesk::STATUS_SUCCESS) return status;
            uint64_t timestamp = 0;
            // Big-endian, so the bytes 00 00 00 00 00 00 01 02 give 258.
            for (int i = 0; i < 8; ++i) timestamp = (timestamp << 8) | body[i];
            // The offset 10 is the 2 skipped bytes plus the 8 of the timestamp. The whole message
            // is passed on, not a pointer into it, so the handler can share ownership of the
            // buffer.
            handleDataAvailable(timestamp, message, 10);
            return vesk::STATUS_SUCCESS;
        }
        case vesk::MEDIA_MESSAGE_CODEC_CONFIG: {
            int status = checkCallbacks(type);
            if (status != vesk::STATUS_SUCCESS) return status;
            handleCodecConfig(body, static_cast<unsigned int>(bodyLength));
            return vesk::STATUS_SUCCESS;
        }
        case vesk::MEDIA_MESSAGE_SETUP: {
            vesk::Setup setup;
            // Parsing comes before the callback check, so a malformed body is answered with
            // STATUS_UNEXPECTED_MESSAGE even when no callbacks are set.
            if (!parseBody(*message, &setup, __FILE__, __LINE__)) {
                return vesk::STATUS_UNEXPECTED_MESSAGE;
            }
            int status = checkCallbacks(type);
            if (status != vesk::STATUS_SUCCESS) return status;
            return handleSetup(setup.type());
        }
        case vesk::MEDIA_MESSAGE_START: {
            vesk::Start start;
            if (!parseBody(*message, &start, __FILE__, __LINE__)) {
                return vesk::STATUS_UNEXPECTED_MESSAGE;
            }
            // No callback check here, because handleStart makes it after storing the session id.
            return handleStart(start);
        }
        case vesk::MEDIA_MESSAGE_STOP: {
            vesk::Stop stop;
            if (!parseBody(*message, &stop, __FILE__, __LINE__)) {
                return vesk::STATUS_UNEXPECTED_MESSAGE;
            }
            int status = checkCallbacks(type);
            if (status != vesk::STATUS_SUCCESS) return status;
            return handleStop(stop);
        }
        case vesk::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST: {
            vesk::VideoFocusRequestNotification request;
            if (!parseBody(*message, &request, __FILE__, __LINE__)) {
                return vesk::STATUS_UNEXPECTED_MESSAGE;
            }
            int status = checkCallbacks(type);
            if (status != vesk::STATUS_SUCCESS) return status;
            // The handler's false is reported like a body that could not be parsed.
            return handleVideoFocusRequest(request) ? vesk::STATUS_SUCCESS
                                                    : vesk::STATUS_UNEXPECTED_MESSAGE;
        }
        case vesk::MEDIA_MESSAGE_UPDATE_UI_CONFIG_REPLY: {
            vesk::UpdateUiConfigReply reply;
            if (!parseBody(*message, &reply, __FILE__, __LINE__)) {
                return vesk::STATUS_UNEXPECTED_MESSAGE;
            }
            int status = checkCallbacks(type);
            if (status != vesk::STATUS_SUCCESS) return status;
            return handleUpdateUiConfigReply(reply) ? vesk::STATUS_SUCCESS
                                                    : vesk::STATUS_UNEXPECTED_MESSAGE;
        }
        case vesk::MEDIA_MESSAGE_ACTION_TAKEN_NOTIFICATION: {
            vesk::ActionTakenNotification notification;
            if (!parseBody(*message, &notification, __FILE__, __LINE__)) {
                return vesk::STATUS_UNEXPECTED_MESSAGE;
            }
            int status = checkCallbacks(type);
            if (status != vesk::STATUS_SUCCESS) return status;
            return handleActionTakenNotification(notification) ? vesk::STATUS_SUCCESS
                                                               : vesk::STATUS_UNEXPECTED_MESSAGE;
        }
        default:
            veskLog("Failed to dispatch message of type %d size=%zu", type,
                    static_cast<size_t>(message->size()));
            return vesk::STATUS_UNEXPECTED_MESSAGE;
    }
}

// Stores the session, then lets the configuration be accepted or refused, and only then starts
// playback. A refusal returns the handler's own status.
int MediaSinkBase::handleStart(const vesk::Start& start) {
    // Stored before the checks, so the new id stays even when the start is refused. Relaxed order
    // is enough for the number alone but publishes no other data to a thread that reads it.
    mSessionId.store(start.session_id(), std::memory_order_relaxed);
    int status = checkCallbacks(vesk::MEDIA_MESSAGE_START);
    if (status != vesk::STATUS_SUCCESS) return status;
    status = handleMediaConfiguration(static_cast<int>(start.configuration_index()));
    if (status != vesk::STATUS_SUCCESS) return status;
    playbackStart(sessionId());
    return vesk::STATUS_SUCCESS;
}

int MediaSinkBase::handleStop(const vesk::Stop& /*stop*/) {
    // The stop message's content is not used; the session ended is the one of the latest start
    // message.
    playbackStop(sessionId());
    return vesk::STATUS_SUCCESS;
}

void MediaSinkBase::sendConfig(int status) {
    // Checked before the cast below, so only a declared enum value reaches the message.
    if (!vesk::Config_Status_IsValid(status)) {
        veskLog("Config status %d is not valid, nothing sent", status);
        return;
    }
    vesk::Config config;
    config.set_status(static_cast<vesk::Config_Status>(status));
    config.set_max_unacked(mMaxUnacked);
    // An empty list means no restriction: with 3 configurations the indices 0, 1 and 2 are sent. A
    // count of zero or less adds none.
    if (!mAllowedConfigurations.empty()) {
        for (uint32_t index : mAllowedConfigurations) config.add_configuration_indices(index);
    } else {
        int count = getNumberOfConfigurations();
        for (int i = 0; i < count; ++i) config.add_configuration_indices(static_cast<uint32_t>(i));
    }
    sendMessage(vesk::MEDIA_MESSAGE_CONFIG, config);
}

// Replaces the whole list or leaves it untouched: every index is checked before the assignment.
// With 3 configurations, {0, 2} is taken and {0, 3} refused. A count of 0 empties the list, which
// sendConfig reads as all configurations.
bool MediaSinkBase::resetAllowedConfigurations(const unsigned int* indices, unsigned int count) {
    int configurations = getNumberOfConfigurations();
    unsigned int n = configurations > 0 ? static_cast<unsigned int>(configurations) : 0;
    if (count > n) return false;
    if (count > 0 && indices == nullptr) return false;
    for (unsigned int i = 0; i < count; ++i) {
        // n - 1 cannot wrap: the loop runs only for count > 0, and count <= n was checked above.
        if (indices[i] > n - 1) return false;
    }
    mAllowedConfigurations.assign(indices, indices + count);
    return true;
}

int MediaSinkBase::setCodecType(int codecType) {
    // An invalid type leaves the stored one as it was.
    if (!vesk::MediaCodecType_IsValid(codecType)) {
        veskLog("Media codec type %d is not valid", codecType);
        return vesk::STATUS_INVALID_INPUT;
    }
    storeCodecType(codecType);
    return vesk::STATUS_SUCCESS;
}

bool MediaSinkBase::ackFrames(int sessionId, const std::vector<uint64_t>& timestamps) {
    // The acknowledged count is the number of timestamps, so the two cannot disagree.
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
    // Null means that the caller gave only a count; the ack then carries no receive times.
    if (timestamps != nullptr) {
        for (uint64_t t : *timestamps) ack.add_receive_timestamp_ns(t);
    }
    return sendMessage(vesk::MEDIA_MESSAGE_ACK, ack) == vesk::STATUS_SUCCESS;
}

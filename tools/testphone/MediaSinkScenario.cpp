/*
 * Runs one small state machine per media sink channel, all driven by incoming messages. Opening a
 * channel registers a stream and sends SETUP; the CONFIG answer sets the window and starts the
 * data; each ACK then reopens the window, and pump sends as much as fits until it can send STOP.
 * The per-channel record carries the counters between these steps and is what summary and streams
 * report. An error is noted without ending the stream, so isDone looks at the stopped flag and not
 * at the error.
 */
#include "MediaSinkScenario.h"

#include <algorithm>

#include "media.pb.h"
#include "protos.pb.h"

namespace testphone {

namespace {

constexpr size_t kOneFramePayload = 0x3F00;  // Longer messages travel fragmented.

// Puts the type in front of the body, high byte first: type 0x0102 becomes the bytes 01 02.
std::string typedBytes(uint16_t type, const std::string& body) {
    std::string out;
    out += static_cast<char>(type >> 8);
    out += static_cast<char>(type & 0xff);
    return out + body;
}

}  // namespace

// The first session id is read from mConfig because config has been moved from by then; this
// relies on mConfig being declared before mNextSessionId.
MediaSinkScenario::MediaSinkScenario(MediaSinkScenarioConfig config)
    : mConfig(std::move(config)), mNextSessionId(mConfig.firstSessionId) {}

void MediaSinkScenario::onChannelOpened(PhoneLink& link, const PhoneChannel& channel) {
    if (!channel.service.has_media_sink_service()) return;
    const vesk::MediaSinkService& sink = channel.service.media_sink_service();
    Stream stream;
    stream.record.channel = channel.id;
    stream.record.video = sink.video_configs_size() > 0;
    vesk::Setup setup;
    if (stream.record.video) {
        // A sink with nothing to play is left unregistered, so isDone does not wait for it and
        // onMessage declines its messages. It also means a registered stream has a total above
        // zero.
        if (mConfig.video.accessUnits.empty()) return;
        stream.total = mConfig.video.accessUnits.size();
        setup.set_type(vesk::MEDIA_CODEC_VIDEO_H264_BP);
    } else {
        if (mConfig.audioStreamTypes.count(sink.audio_type()) == 0 || mConfig.audioBlocks <= 0) {
            return;
        }
        stream.record.streamType = sink.audio_type();
        stream.total = static_cast<size_t>(mConfig.audioBlocks);
        setup.set_type(sink.available_type());
    }
    // Session ids are used up only by streams that are played: with the default start, the first
    // gets 100 and the next 101.
    stream.record.sessionId = mNextSessionId++;
    mStreams[channel.id] = stream;
    mOrder.push_back(channel.id);
    link.log("media channel " + std::to_string(channel.id) + ": setup for codec " +
             std::to_string(setup.type()));
    link.sendMessage(channel.id, vesk::MEDIA_MESSAGE_SETUP, setup);
}

void MediaSinkScenario::fail(PhoneLink& link, Stream& stream, const std::string& why) {
    if (stream.record.error.empty()) stream.record.error = why;
    link.log("media channel " + std::to_string(stream.record.channel) + ": " + why);
}

// Audio is a byte pattern that depends on block, position and channel, so blocks can be told
// apart. Sums wrap at 256: on channel 5, block 2 starts with 2 * 31 + 0 + 5 = 67, and its byte 200
// is 267 - 256 = 11.
std::string MediaSinkScenario::payload(const Stream& stream, size_t index) const {
    if (stream.record.video) return mConfig.video.accessUnits[index];
    std::string block(mConfig.audioBlockBytes, '\0');
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(index * 31 + i + stream.record.channel);
    }
    return block;
}

// Sends until the window is full or the data runs out, so it must be called again whenever acked
// grows. With three messages and a window of 2, the CONFIG call sends two, an ACK of 1 lets the
// third out, and the ACK that brings acked to 3 triggers STOP. A failed send leaves next and sent
// alone, so the next call tries the same message again.
void MediaSinkScenario::pump(PhoneLink& link, Stream& stream) {
    MediaStreamRecord& r = stream.record;
    while (stream.next < stream.total && r.sent - r.acked < static_cast<int>(r.maxUnacked)) {
        std::string data;
        const uint64_t timestamp = mConfig.timestampOf ? mConfig.timestampOf(stream.next)
                                                       : stream.next * mConfig.frameIntervalUs;
        // The timestamp goes out as eight bytes, high byte first. At the default interval, message
        // 2 has 66666, which is 00 00 00 00 00 01 04 6A.
        for (int i = 7; i >= 0; --i) data += static_cast<char>(timestamp >> (8 * i));
        data += payload(stream, stream.next);
        std::string message = typedBytes(vesk::MEDIA_MESSAGE_DATA, data);
        if (message.size() > kOneFramePayload) ++r.fragmentedSent;
        if (!link.sendTyped(r.channel, message)) return;
        ++stream.next;
        ++r.sent;
        r.maxOutstanding = std::max(r.maxOutstanding, r.sent - r.acked);
    }
    if (stream.next == stream.total && r.acked >= r.sent && !r.stopped) {
        link.sendMessage(r.channel, vesk::MEDIA_MESSAGE_STOP, vesk::Stop());
        r.stopped = true;
        link.log("media channel " + std::to_string(r.channel) + ": all " + std::to_string(r.sent) +
                 " acknowledged, stop");
    }
}

bool MediaSinkScenario::onMessage(PhoneLink& link, const PhoneChannel& channel, uint16_t type,
                                  const std::string& body) {
    auto it = mStreams.find(channel.id);
    if (it == mStreams.end()) return false;
    Stream& stream = it->second;
    MediaStreamRecord& r = stream.record;
    switch (type) {
        case vesk::MEDIA_MESSAGE_CONFIG: {
            vesk::Config config;
            if (!config.ParseFromString(body)) {
                fail(link, stream, "CONFIG does not parse");
                return true;
            }
            // A nonzero stored status marks that a CONFIG was already taken; a repeat must not
            // restart a running stream or change its window.
            if (r.configStatus != 0) {
                fail(link, stream, "second CONFIG");
                return true;
            }
            r.configStatus = config.status();
            r.maxUnacked = config.max_unacked();
            r.configurationIndices.assign(config.configuration_indices().begin(),
                                          config.configuration_indices().end());
            if (config.status() != vesk::Config::STATUS_READY || r.configurationIndices.empty() ||
                r.maxUnacked == 0) {
                fail(link, stream, "CONFIG offers nothing to play");
                // No STOP is sent here; the flag is set so that isDone does not wait for a stream
                // that will never start.
                r.stopped = true;
                return true;
            }
            vesk::Start start;
            start.set_session_id(r.sessionId);
            start.set_configuration_index(r.configurationIndices.front());
            link.sendMessage(r.channel, vesk::MEDIA_MESSAGE_START, start);
            // The codec configuration must precede the first access unit, and it does not count
            // towards sent or the window.
            if (r.video) {
                link.sendTyped(r.channel, typedBytes(vesk::MEDIA_MESSAGE_CODEC_CONFIG,
                                                     mConfig.video.codecConfig));
            }
            pump(link, stream);
            return true;
        }
        case vesk::MEDIA_MESSAGE_ACK: {
            vesk::Ack ack;
            if (!ack.ParseFromString(body)) {
                fail(link, stream, "ACK does not parse");
                return true;
            }
            if (ack.session_id() != r.sessionId) fail(link, stream, "ACK for another session");
            ++r.ackMessages;
            r.ackTimestamps += ack.receive_timestamp_ns_size();
            // Clamping keeps the outstanding count from going negative, which would widen the
            // window. With 5 sent and 3 acknowledged, an ACK of 4 exceeds the 2 outstanding, so
            // acked becomes 5.
            if (static_cast<int>(ack.ack()) > r.sent - r.acked) {
                fail(link, stream, "ACK for more than was sent");
                r.acked = r.sent;
            } else {
                r.acked += static_cast<int>(ack.ack());
            }
            pump(link, stream);
            return true;
        }
        case vesk::MEDIA_MESSAGE_VIDEO_FOCUS_NOTIFICATION: {
            vesk::VideoFocusNotification focus;
            if (!focus.ParseFromString(body)) {
                fail(link, stream, "VIDEO_FOCUS_NOTIFICATION does not parse");
                return true;
            }
            ++r.focusNotifications;
            r.lastFocus = focus.focus();
            r.lastFocusUnsolicited = focus.unsolicited();
            return true;
        }
        default:
            return false;
    }
}

bool MediaSinkScenario::isDone() const {
    for (const auto& entry : mStreams) {
        if (!entry.second.record.stopped) return false;
    }
    return true;
}

std::string MediaSinkScenario::summary() const {
    std::string out;
    // mOrder gives the opening order, which the map, sorted by channel id, cannot. Its ids are
    // entered together with the map's, so at() finds them.
    for (uint8_t channel : mOrder) {
        const MediaStreamRecord& r = mStreams.at(channel).record;
        if (!out.empty()) out += "; ";
        out += std::string(r.video ? "video" : "audio") + " channel " + std::to_string(channel) +
               ": " + std::to_string(r.sent) + " sent, " + std::to_string(r.acked) +
               " acknowledged, at most " + std::to_string(r.maxOutstanding) + " of " +
               std::to_string(r.maxUnacked) + " outstanding" +
               (r.error.empty() ? "" : ", " + r.error);
    }
    return out.empty() ? out : "media: " + out;
}

std::vector<MediaStreamRecord> MediaSinkScenario::streams() const {
    std::vector<MediaStreamRecord> out;
    for (uint8_t channel : mOrder) out.push_back(mStreams.at(channel).record);
    return out;
}

}  // namespace testphone

// The media endpoints fed hostile messages through the real router: the input is a
// sequence of messages, each a selector byte (video sink, audio sink or microphone source),
// a 2-byte length and that many bytes (type included). Every frame handed to a host
// callback must lie inside its message's window, right after the type and timestamp, and
// the endpoints must only ever answer with the messages their channel allows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AudioSink.h"
#include "AudioSource.h"
#include "AudioSourceCallbackDoubles.h"
#include "FuzzSupport.h"
#include "IAudioSinkCallbacks.h"
#include "RecordingChannelManager.h"
#include "VideoSink.h"
#include "VideoSinkCallbackDoubles.h"
#include "media.pb.h"
#include "protos.pb.h"

namespace {

// The three numbers tie the run together: openEndpoint binds one sink or source to each, the
// selector byte picks one of them for every message, and checkSent chooses its list of permitted
// replies by them. A new channel has to be added in all three places, or its replies fail the
// check.
constexpr uint8_t kVideoChannel = 1;
constexpr uint8_t kAudioChannel = 2;
constexpr uint8_t kMicChannel = 3;

// The message being routed; the data callbacks check their pointers against it.
const IoBuffer* gRouted = nullptr;

// The 10 is 2 bytes of type plus 8 bytes of timestamp. For a 25-byte message the frame must start
// at begin() + 10 and be 15 bytes long. Comparing buffer addresses also proves that the endpoint
// passed on the routed buffer itself and not a copy.
void checkFrame(const std::shared_ptr<IoBuffer>& buffer, const unsigned char* data,
                unsigned int length) {
    fuzz::check(buffer.get() == gRouted, "frame is not the routed buffer");
    fuzz::check(data == gRouted->begin() + 10, "frame does not start after the timestamp");
    // The size test comes first because size() - 10 is unsigned and would wrap round for a shorter
    // message.
    fuzz::check(gRouted->size() >= 10 && length == gRouted->size() - 10, "frame length");
}

class VideoCallbacks : public NullVideoSinkCallbacks {
public:
    explicit VideoCallbacks(VideoSink* sink) : mSink(sink) {}
    // Acknowledges from inside the callback, so the sink is re-entered while it is still
    // delivering the frame.
    void dataAvailableCallback(int sessionId, uint64_t timestamp,
                               const std::shared_ptr<IoBuffer>& buffer, unsigned char* data,
                               unsigned int length) override {
        checkFrame(buffer, data, length);
        mSink->ackFrames(sessionId, std::vector<uint64_t>{timestamp});
        // The qualified name skips virtual dispatch, so the interface's own body also runs on the
        // same frame.
        IVideoSinkCallbacks::dataAvailableCallback(sessionId, timestamp, buffer, data, length);
    }
    // Refuses H.265, so refused setups are reached too.
    int setupCallback(int codecType) override {
        return codecType == vesk::MEDIA_CODEC_VIDEO_H265 ? 1 : 0;
    }
    // Answers with the requested mode unchanged, so whatever number the message held goes back
    // into the sink.
    void videoFocusCallback(int focusMode, int) override { mSink->setVideoFocus(focusMode, false); }

private:
    VideoSink* const mSink;  // Unowned.
};

class AudioCallbacks : public IAudioSinkCallbacks {
public:
    explicit AudioCallbacks(AudioSink* sink) : mSink(sink) {}
    // This overload has to be defined, but the sink is expected to use the buffer form below, so
    // arriving here counts as a failure.
    void dataAvailableCallback(int, uint64_t, unsigned char*, unsigned int) override {
        fuzz::fail("byte form reached");
    }
    void dataAvailableCallback(int sessionId, uint64_t, const std::shared_ptr<IoBuffer>& buffer,
                               unsigned char* data, unsigned int length) override {
        checkFrame(buffer, data, length);
        mSink->ackFrames(sessionId, 1u);
    }
    int codecConfigCallback(unsigned char*, unsigned int) override { return 0; }
    int setupCallback(int) override { return 0; }
    // Replies while the start message is still being handled, which puts the underflow
    // notification among the messages checkSent sees.
    void playbackStartCallback(int sessionId) override { mSink->sendUnderflowNotification(sessionId); }
    void playbackStopCallback(int) override {}

private:
    AudioSink* const mSink;  // Unowned.
};

// Refuses opens with a negative window, so refused requests are reached too.
class MicCallbacks : public NullAudioSourceCallbacks {
public:
    // The negative window doubles as the error status: an open with maxUnacked -8 returns -8, one
    // with 4 returns 0, and a close is accepted whatever its window.
    int microphoneRequestCallback(bool open, bool, bool, int maxUnacked) override {
        return open ? (maxUnacked < 0 ? maxUnacked : 0) : 0;
    }
};

// Reads the big-endian type and needs at least 2 bytes. The casts to uint8_t matter where char is
// signed: bytes 00 FF must give 0x00FF, while a sign-extended second byte would give 0xFFFF.
uint16_t typeOf(const std::string& bytes) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) << 8 |
                                 static_cast<uint8_t>(bytes[1]));
}

// What each channel may carry from the head unit.
void checkSent(const RecordingChannelManager& channels) {
    for (const RecordingChannelManager::Sent& s : channels.sent()) {
        fuzz::check(s.bytes.size() >= 2 && !s.control && s.encrypted, "sent message form");
        const uint16_t type = typeOf(s.bytes);
        // These two replies are accepted on all three channels, but only as a bare 2-byte type, so
        // they skip the per-channel lists.
        if (type == vesk::MESSAGE_UNEXPECTED_MESSAGE || type == vesk::MESSAGE_INTERNAL_ERROR) {
            fuzz::check(s.bytes.size() == 2, "error reply with a body");
            continue;
        }
        bool allowed = false;
        if (s.channel == kVideoChannel) {
            allowed = type == vesk::MEDIA_MESSAGE_CONFIG || type == vesk::MEDIA_MESSAGE_ACK ||
                      type == vesk::MEDIA_MESSAGE_VIDEO_FOCUS_NOTIFICATION;
        } else if (s.channel == kAudioChannel) {
            allowed = type == vesk::MEDIA_MESSAGE_CONFIG || type == vesk::MEDIA_MESSAGE_ACK ||
                      type == vesk::MEDIA_MESSAGE_AUDIO_UNDERFLOW_NOTIFICATION;
        } else if (s.channel == kMicChannel) {
            allowed = type == vesk::MEDIA_MESSAGE_MICROPHONE_RESPONSE;
        }
        fuzz::check(allowed, "message type not allowed on its channel");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The comma expression runs silenceLogs during the initialisation of a static, so it happens
    // on the first input only.
    static bool once = (fuzz::silenceLogs(), true);
    (void)once;

    // Declared before the endpoints, which keep using its router, so that it is destroyed after
    // them.
    RouterHarness h;
    VideoSink video(1, &h.router, true);
    video.setMaxUnacked(4);
    video.setSinkValue(500);
    video.addSupportedConfiguration(vesk::VIDEO_800x480, 60, 0, 0, 160, 160, 1, 10000,
                                    vesk::MEDIA_CODEC_VIDEO_H264_BP);
    video.addSupportedConfiguration(vesk::VIDEO_1280x720, 30, 0, 0, 160, 160, 2, 10000,
                                    vesk::MEDIA_CODEC_VIDEO_VP9);
    video.setCallbacks(std::make_shared<VideoCallbacks>(&video));
    AudioSink audio(2, &h.router);
    audio.setCodecType(vesk::MEDIA_CODEC_AUDIO_PCM);
    audio.setStreamType(vesk::AUDIO_STREAM_MEDIA);
    audio.setMaxUnacked(4096);
    audio.addSupportedConfiguration(48000, 16, 2);
    audio.addCallbacks(std::make_shared<AudioCallbacks>(&audio));
    AudioSource mic(3, &h.router);
    mic.setCallbacks(std::make_shared<MicCallbacks>());
    mic.setConfig(16000, 16, 1);
    fuzz::check(h.openEndpoint(&video, kVideoChannel) == 0, "open video");
    fuzz::check(h.openEndpoint(&audio, kAudioChannel) == 0, "open audio");
    fuzz::check(h.openEndpoint(&mic, kMicChannel) == 0, "open microphone");

    const uint8_t channels[] = {kVideoChannel, kAudioChannel, kMicChannel};
    fuzz::ByteReader in(data, size);
    while (!in.empty()) {
        const uint8_t channel = channels[in.byte() % 3];
        size_t got = 0;
        const uint8_t* bytes = in.take(in.u16(), &got);
        // The offset varies with the length, from 0 to 6, so messages begin at different places in
        // their buffers; 16 bytes start at offset 2.
        std::shared_ptr<IoBuffer> message = fuzz::bufferOf(bytes, got, got % 7);
        gRouted = message.get();
        const int status = h.router.routeMessage(channel, message);
        gRouted = nullptr;
        // Error replies are queued (0); only framing errors and refusals the router hands
        // back remain.
        fuzz::check(status == 0 || status == -251 || status == -8 || status == -20,
                    "unexpected routing result");
        // A framing error is accepted below 2 bytes, or below 10 when the type is 0, since such a
        // message cannot hold its timestamp. Nine bytes of type 0 may fail this way; ten bytes, or
        // five of another type, may not.
        fuzz::check(status != -251 || got < 2 || (got < 10 && typeOf(fuzz::bytesOf(*message)) == 0),
                    "framing error for a long enough message");
    }
    checkSent(h.channels);

    // Parentheses give three entries that are all 1, so one call acknowledges the same timestamp
    // three times; braces would give the two entries 3 and 1. It runs after checkSent, so its
    // reply is not checked.
    std::vector<uint64_t> timestamps(3, 1);
    video.ackFrames(video.sessionId(), timestamps);
    vesk::ServiceDiscoveryResponse response;
    h.router.populateServiceDiscoveryResponse(&response);
    fuzz::check(response.services_size() == 3 && response.IsInitialized(), "discovery entries");
    return 0;
}

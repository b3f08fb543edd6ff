#pragma once

#include <cstdint>
#include <vector>

namespace libmiravo {

// The audio output slots of a connection, in id order when present.
enum AudioSinkSlot {
    kPcmMediaSlot = 0,
    kAacMediaSlot = 1,
    kPcmGuidanceSlot = 2,
    kAacGuidanceSlot = 3,
    kPcmSystemSlot = 4,
    kAudioSlotCount = 6,  // The sixth slot is never filled.
};

struct AudioSinkPlan {
    AudioSinkSlot slot;
    uint8_t serviceId;
    int codec;       // vesk::MediaCodecType
    int streamType;  // vesk::AudioStreamType
    int sampleRate;
    int channels;
};

// Service ids of one connection; the controller is 0.
struct ServicePlan {
    uint8_t video = 1;
    uint8_t input = 2;
    std::vector<AudioSinkPlan> audio;  // From 3 upward.
    uint8_t microphone = 0;            // N, the first id after the audio sinks.
    uint8_t sensor = 0;
    uint8_t bluetooth = 0;
    uint8_t wifiProjection = 0;
    uint8_t mediaStatus = 0;
    uint8_t navigation = 0;
    uint8_t phoneStatus = 0;
};

// Audio on: PCM media and guidance, each followed by its AAC sink with AAC support; audio off:
// one PCM system sink.
ServicePlan planServices(bool audioEnabled, bool aacSupport);

}  // namespace libmiravo

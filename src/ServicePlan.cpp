/*
 * Hands out the service ids of a connection in one pass over a running counter. The audio settings
 * decide how many sinks come first, so the ids after them shift with those settings.
 */
#include "ServicePlan.h"

#include "protos.pb.h"

namespace libmiravo {

ServicePlan planServices(bool audioEnabled, bool aacSupport) {
    const int pcm = vesk::MEDIA_CODEC_AUDIO_PCM;
    const int aac = vesk::MEDIA_CODEC_AUDIO_AAC_LC_ADTS;
    ServicePlan plan;
    // Ids 1 and 2 are the plan's fixed video and input. With audio and AAC the sinks take 3 to 6
    // and the microphone 7; with audio off they are 3 and 4.
    uint8_t id = 3;
    auto add = [&](AudioSinkSlot slot, int codec, int stream, int rate, int channels) {
        plan.audio.push_back({slot, id++, codec, stream, rate, channels});
    };
    if (audioEnabled) {
        add(kPcmMediaSlot, pcm, vesk::AUDIO_STREAM_MEDIA, 48000, 2);
        if (aacSupport) add(kAacMediaSlot, aac, vesk::AUDIO_STREAM_MEDIA, 48000, 2);
        add(kPcmGuidanceSlot, pcm, vesk::AUDIO_STREAM_GUIDANCE, 48000, 1);
        if (aacSupport) add(kAacGuidanceSlot, aac, vesk::AUDIO_STREAM_GUIDANCE, 48000, 1);
    } else {
        add(kPcmSystemSlot, pcm, vesk::AUDIO_STREAM_SYSTEM_AUDIO, 16000, 1);
    }
    plan.microphone = id++;
    plan.sensor = id++;
    plan.bluetooth = id++;
    plan.wifiProjection = id++;
    plan.mediaStatus = id++;
    plan.navigation = id++;
    plan.phoneStatus = id++;
    return plan;
}

}  // namespace libmiravo

#include "ServicePlan.h"

#include "protos.pb.h"

namespace libmiravo {

ServicePlan planServices(bool audioEnabled, bool aacSupport) {
    const int pcm = vesk::MEDIA_CODEC_AUDIO_PCM;
    const int aac = vesk::MEDIA_CODEC_AUDIO_AAC_LC_ADTS;
    ServicePlan plan;
    uint8_t id = 0;
    auto add = [&](ServiceType type) { plan.services.push_back({type, id++}); };
    auto addAudio = [&](int codec, int stream, int rate, int channels) {
        plan.services.push_back({ServiceType::kAudio, id++, codec, stream, rate, channels});
    };
    add(ServiceType::kController);
    add(ServiceType::kVideo);
    add(ServiceType::kInput);
    if (audioEnabled) {
        addAudio(pcm, vesk::AUDIO_STREAM_MEDIA, 48000, 2);
        if (aacSupport) addAudio(aac, vesk::AUDIO_STREAM_MEDIA, 48000, 2);
        addAudio(pcm, vesk::AUDIO_STREAM_GUIDANCE, 48000, 1);
        if (aacSupport) addAudio(aac, vesk::AUDIO_STREAM_GUIDANCE, 48000, 1);
    } else {
        addAudio(pcm, vesk::AUDIO_STREAM_SYSTEM_AUDIO, 16000, 1);
    }
    add(ServiceType::kMicrophone);
    add(ServiceType::kSensor);
    add(ServiceType::kBluetooth);
    add(ServiceType::kWifiProjection);
    add(ServiceType::kMediaStatus);
    add(ServiceType::kNavigation);
    add(ServiceType::kPhoneStatus);
    return plan;
}

}  // namespace libmiravo

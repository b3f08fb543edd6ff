#pragma once

#include <cstdint>
#include <vector>

namespace libmiravo {

// The services a connection may hold.
enum class ServiceType : uint8_t {
    kController,
    kVideo,
    kInput,
    kAudio,
    kMicrophone,
    kSensor,
    kBluetooth,
    kWifiProjection,
    kMediaStatus,
    kNavigation,
    kPhoneStatus,
};

// One service of a connection under its id; the stream fields describe an audio sink.
struct PlannedService {
    ServiceType type;
    uint8_t serviceId;
    int codec = 0;       // vesk::MediaCodecType
    int streamType = 0;  // vesk::AudioStreamType
    int sampleRate = 0;
    int channels = 0;
};

// Every service of one connection, in id order, which is the order they are built: the
// controller 0, video 1, input 2, the audio sinks from 3 upward, then from N, the first id
// after them, the microphone, sensors, Bluetooth, Wi-Fi projection, media status,
// navigation and phone status.
struct ServicePlan {
    std::vector<PlannedService> services;
};

// Audio on: PCM media and guidance, each followed by its AAC sink with AAC support; audio off:
// one PCM system sink.
ServicePlan planServices(bool audioEnabled, bool aacSupport);

}  // namespace libmiravo

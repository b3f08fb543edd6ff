/*
 * Builds the set of services a test head unit offers and wires each to callbacks that report to
 * one HeadUnitEvents. The constructor creates and configures the endpoints on the receiver's
 * router, and registerAll() later hands them to the receiver. mEndpoints lists them as plain
 * pointers in creation order, while smart pointers own the objects.
 */
#include "HeadUnitEndpoints.h"

#include <set>
#include <string>

#include "VeskReceiver.h"
#include "protos.pb.h"

namespace {

// Holds what differs between the audio sinks; the codec, the 16-bit sample size and the unacked
// limit are the same for each and set in the constructor's loop.
struct AudioStream {
    const char* name;
    int streamType;
    unsigned int samplingRate;
    unsigned int channels;
};

const AudioStream kAudioStreams[] = {
    {"audio media", vesk::AUDIO_STREAM_MEDIA, 48000, 2},
    {"audio guidance", vesk::AUDIO_STREAM_GUIDANCE, 16000, 1},
    {"audio system", vesk::AUDIO_STREAM_SYSTEM_AUDIO, 16000, 1},
};

}  // namespace

HeadUnitEndpoints::HeadUnitEndpoints(VeskReceiver& receiver, HeadUnitEvents* events,
                                     bool statusServices)
    : mEvents(events) {
    IMessageRouter* router = &receiver.router();
    // Ids are given out in creation order: video 1, input 2, audio 3 to 5, microphone 6, sensors
    // 7, Bluetooth 8, Wi-Fi 9, then the status services 10 to 12. Inserting or moving an endpoint
    // renumbers those after it.
    uint8_t id = 1;

    mVideo.reset(new VideoSink(id++, router, true));
    mVideo->setMaxUnacked(4);
    mVideo->setSinkValue(500);
    mVideo->setCodecType(vesk::MEDIA_CODEC_VIDEO_H264_BP);
    mVideo->addSupportedConfiguration(vesk::VIDEO_800x480, 30, 0, 0, 160, 160, 2, 10000,
                                      vesk::MEDIA_CODEC_VIDEO_H264_BP);
    // The callbacks take the sink's pointer, so the sink has to exist first.
    mVideo->setCallbacks(std::make_shared<RecordingVideoCallbacks>(events, mVideo.get()));
    mEndpoints.push_back(mVideo.get());

    mInput.reset(new InputSource(id++, router));
    mInput->registerCallbacks(std::make_shared<RecordingInputCallbacks>(events));
    mInput->setInputValue5(0);
    mInput->registerKeycodes({65536, 66, 19, 20, 21, 22, 23, 268, 269, 270, 271, 65538, 65540,
                              65537, 82, 4, 3, 126, 127, 85, 88, 87, 86, 89, 90, 128, 129, 231,
                              84, 5, 6});
    mInput->registerFeedbackEvents({1, 2, 3, 4, 5});
    // Same 800 by 480 as the video configuration above; change both together to keep touches and
    // picture on one scale.
    mInput->registerTouchScreen(800, 480, vesk::CAPACITIVE, false);
    mEndpoints.push_back(mInput.get());

    for (const AudioStream& stream : kAudioStreams) {
        std::unique_ptr<AudioSink> sink(new AudioSink(id++, router));
        sink->setStreamType(stream.streamType);
        sink->setCodecType(vesk::MEDIA_CODEC_AUDIO_PCM);
        sink->setMaxUnacked(4096);
        sink->addSupportedConfiguration(stream.samplingRate, 16, stream.channels);
        sink->addCallbacks(std::make_shared<RecordingAudioCallbacks>(events, sink.get(), stream.name));
        // The plain pointer is taken before the move, which leaves `sink` null. The object itself
        // stays where it is, so the pointer remains good.
        mEndpoints.push_back(sink.get());
        mAudio.push_back(std::move(sink));
    }

    mMicrophone.reset(new AudioSource(id++, router));
    mMicrophone->setCallbacks(std::make_shared<RecordingMicrophoneCallbacks>(events));
    mMicrophone->setConfig(16000, 16, 1);
    mEndpoints.push_back(mMicrophone.get());

    // This constructor takes the router first and the id second, unlike the other endpoints here.
    mSensors.reset(new SensorSource(router, id++, std::set<int>(), std::vector<int>()));
    mSensors->addSensor(vesk::SENSOR_DRIVING_STATUS_DATA);
    mSensors->addSensor(vesk::SENSOR_NIGHT_MODE);
    mEndpoints.push_back(mSensors.get());

    mBluetooth.reset(new BluetoothEndpoint(id++, router));
    mBluetooth->registerCallbacks(std::make_shared<RecordingBluetoothCallbacks>(events, mBluetooth.get()));
    mBluetooth->registerCarBluetoothAddress("00:11:22:33:44:55");
    mBluetooth->registerPairingMethod(vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON);
    mEndpoints.push_back(mBluetooth.get());

    mWifi.reset(new WifiProjectionEndpoint(id++, router, "02:00:00:00:00:01"));
    mWifi->registerCallbacks(std::make_shared<RecordingWifiCallbacks>(events));
    mEndpoints.push_back(mWifi.get());

    // Without the status services the list ends at nine endpoints, and the three pointers set
    // below stay unset.
    if (!statusServices) return;
    mNavigation.reset(new NavigationStatusEndpoint(id++, router, 1000, 0, 0, 0,
                                                   vesk::NavigationStatusService::ENUM));
    mNavigation->setCallbacks(std::make_shared<RecordingNavigationCallbacks>(events));
    mEndpoints.push_back(mNavigation.get());

    mPhoneStatus.reset(new PhoneStatusEndpoint(id++, router));
    mPhoneStatus->setCallbacks(std::make_shared<RecordingPhoneStatusCallbacks>(events));
    mEndpoints.push_back(mPhoneStatus.get());

    mMediaPlayback.reset(new MediaPlaybackStatusEndpoint(id++, router));
    mMediaPlayback->setCallbacks(std::make_shared<RecordingMediaPlaybackCallbacks>(events));
    mEndpoints.push_back(mMediaPlayback.get());
}

HeadUnitEndpoints::~HeadUnitEndpoints() = default;

// Registers in id order and goes on after a failure, so one run reports each service that was
// refused. False means at least one failed; the others are not taken back.
bool HeadUnitEndpoints::registerAll(VeskReceiver& receiver) {
    bool ok = true;
    for (ProtocolEndpointBase* endpoint : mEndpoints) {
        if (!receiver.registerService(endpoint)) {
            mEvents->add("head unit", "could not register service " +
                                          std::to_string(endpoint->serviceId()));
            ok = false;
        }
    }
    return ok;
}

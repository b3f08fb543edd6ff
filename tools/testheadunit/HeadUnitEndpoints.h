#pragma once

#include <memory>
#include <vector>

#include "AudioSink.h"
#include "AudioSource.h"
#include "BluetoothEndpoint.h"
#include "HeadUnitEvents.h"
#include "InputSource.h"
#include "MediaPlaybackStatusEndpoint.h"
#include "NavigationStatusEndpoint.h"
#include "PhoneStatusEndpoint.h"
#include "RecordingCallbacks.h"
#include "SensorSource.h"
#include "VideoSink.h"
#include "WifiProjectionEndpoint.h"

class VeskReceiver;

// Every service endpoint of the test head unit with its recording callbacks, configured
// as a head unit would and registered in the head unit's order of service ids: video 1,
// input 2, audio sinks 3-5, microphone 6, sensors 7, Bluetooth 8, Wi-Fi projection 9, and
// with `statusServices` navigation status 10 (turns as enums, 1000 ms), phone status 11 and
// media playback status 12. Built per connection; must outlive the receiver's use of it
// (until its shutdown).
class HeadUnitEndpoints {
public:
    HeadUnitEndpoints(VeskReceiver& receiver, HeadUnitEvents* events, bool statusServices = false);
    ~HeadUnitEndpoints();

    HeadUnitEndpoints(const HeadUnitEndpoints&) = delete;
    HeadUnitEndpoints& operator=(const HeadUnitEndpoints&) = delete;

    // Registers every endpoint; false when one registration failed (logged as an event).
    bool registerAll(VeskReceiver& receiver);
    size_t count() const { return mEndpoints.size(); }

    VideoSink* video() const { return mVideo.get(); }
    InputSource* input() const { return mInput.get(); }
    SensorSource* sensors() const { return mSensors.get(); }

private:
    HeadUnitEvents* const mEvents;                 // Unowned.
    std::unique_ptr<VideoSink> mVideo;             // Owned.
    std::unique_ptr<InputSource> mInput;           // Owned.
    std::vector<std::unique_ptr<AudioSink>> mAudio;  // Owned; media, guidance, system audio.
    std::unique_ptr<AudioSource> mMicrophone;      // Owned.
    std::unique_ptr<SensorSource> mSensors;        // Owned.
    std::unique_ptr<BluetoothEndpoint> mBluetooth; // Owned.
    std::unique_ptr<WifiProjectionEndpoint> mWifi; // Owned.
    std::unique_ptr<NavigationStatusEndpoint> mNavigation;  // Owned; null without status services.
    std::unique_ptr<PhoneStatusEndpoint> mPhoneStatus;      // Likewise.
    std::unique_ptr<MediaPlaybackStatusEndpoint> mMediaPlayback;  // Likewise.
    std::vector<ProtocolEndpointBase*> mEndpoints; // All of the above, in registration order.
};

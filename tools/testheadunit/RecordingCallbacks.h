/*
 * Gives each callback interface of the test head unit a class that records what the phone asks
 * for, and adds a small tally of controller results. A recorder writes an event to the shared
 * HeadUnitEvents and, in some callbacks, answers through the host, sink or endpoint pointer it was
 * built with. The recorders hold no changing state of their own, so thread safety on this side
 * rests on the locks in HeadUnitEvents and ControllerTally. The objects behind the raw pointers
 * must stay alive as long as callbacks can arrive.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HeadUnitEvents.h"
#include "IAudioSinkCallbacks.h"
#include "IAudioSourceCallbacks.h"
#include "IBluetoothCallbacks.h"
#include "IControllerCallbacks.h"
#include "IHeadUnitHost.h"
#include "IInputSourceCallbacks.h"
#include "IMediaPlaybackStatusCallbacks.h"
#include "INavigationStatusCallbacks.h"
#include "IPhoneStatusCallbacks.h"
#include "IVideoSinkCallbacks.h"
#include "IWifiProjectionCallbacks.h"

// Forward declarations are enough, since this header only stores pointers to these classes; the
// .cpp includes their real headers.
class AudioSink;
class BluetoothEndpoint;
class VideoSink;

// What the controller callbacks saw, for the end of the run. Thread-safe.
class ControllerTally {
public:
    void addUnrecoverable(int status);
    void addBattery(int level);
    void setDeviceName(const std::string& name);
    void addPingReport();
    void setByeBye();
    // Each getter takes the lock by itself and returns a copy. An update may fall between two
    // calls, so values read one after the other are not one snapshot.
    std::vector<int> unrecoverable() const;
    std::vector<int> batteryLevels() const;
    std::string deviceName() const;
    int pingReports() const;
    bool byeBye() const;

private:
    mutable std::mutex mLock;         // Guards everything below.
    std::vector<int> mUnrecoverable;  // Statuses, in order.
    std::vector<int> mBatteryLevels;  // In order.
    std::string mDeviceName;          // Of the discovery request.
    int mPingReports = 0;             // pingRequestCallback calls.
    bool mByeBye = false;             // byeByeRequestCallback ran.
};

// The host side of the control channel, as a head unit would answer it: focus requests
// are granted, bye-bye is answered, an unrecoverable error stops the link.
class RecordingControllerCallbacks : public IControllerCallbacks {
public:
    // The tally comes as a shared pointer so that its results can still be read after this object
    // is gone.
    RecordingControllerCallbacks(HeadUnitEvents* events, IHeadUnitHost* host,
                                 std::shared_ptr<ControllerTally> tally);

    void serviceDiscoveryRequestCallback(const std::string& string1, const std::string& string2,
                                         const std::string& string3, const std::string& string4,
                                         const std::string& deviceName,
                                         const std::string& phoneString1) override;
    void unrecoverableErrorCallback(vesk::MessageStatus status) override;
    void pingRequestCallback(int64_t timestamp) override;
    void navigationFocusCallback(vesk::NavFocusType type) override;
    void byeByeRequestCallback(vesk::ByeByeReason reason) override;
    void byeByeResponseCallback() override;
    void voiceSessionNotificationCallback(vesk::VoiceSessionStatus status) override;
    // The answer depends on the request type; a type outside the mapping is logged and gets no
    // reply.
    void audioFocusRequestCallback(vesk::AudioFocusRequestType request) override;
    void carConnectedDevicesRequestCallback() override;
    void userSwitchRequestCallback(const ConnectedDeviceStruct& device) override;
    void batteryStatusNotificationCallback(int level, int timeRemaining, bool critical) override;
    void highLatencyCallback(std::vector<int> latencies) override;
    void normalLatencyCallback(std::vector<int> latencies) override;

private:
    HeadUnitEvents* const mEvents;             // Unowned.
    IHeadUnitHost* const mHost;                // Unowned; outlives the link.
    const std::shared_ptr<ControllerTally> mTally;  // Shared with the head unit.
};

// Plays the part of a display without showing anything: it accepts any codec, acknowledges each
// frame on arrival and gives back the focus mode asked for. Those answers call into the sink from
// inside the callback, so the sink must be usable at that point.
class RecordingVideoCallbacks : public IVideoSinkCallbacks {
public:
    RecordingVideoCallbacks(HeadUnitEvents* events, VideoSink* sink);

    void dataAvailableCallback(int sessionId, uint64_t timestamp,
                               const std::shared_ptr<IoBuffer>& buffer, unsigned char* data,
                               unsigned int length) override;
    int codecConfigCallback(unsigned char* data, unsigned int length) override;
    int setupCallback(int codecType) override;
    void playbackStartCallback(int sessionId) override;
    void playbackStopCallback(int sessionId) override;
    void sourceVideoConfigCallback(int configurationIndex) override;
    void videoFocusCallback(int focusMode, int reason) override;
    void actionTakenNotificationCallback(vesk::ActionType action) override;

private:
    HeadUnitEvents* const mEvents;  // Unowned.
    VideoSink* const mSink;         // Unowned; acknowledges frames.
};

// One instance serves one audio sink, and the name given at construction is the source of its
// events. Blocks are logged by length and not played.
class RecordingAudioCallbacks : public IAudioSinkCallbacks {
public:
    RecordingAudioCallbacks(HeadUnitEvents* events, AudioSink* sink, std::string name);

    // The two overloads differ in effect: this one only logs, while the one with an IoBuffer also
    // acknowledges the block.
    void dataAvailableCallback(int sessionId, uint64_t timestamp, unsigned char* data,
                               unsigned int length) override;
    void dataAvailableCallback(int sessionId, uint64_t timestamp,
                               const std::shared_ptr<IoBuffer>& buffer, unsigned char* data,
                               unsigned int length) override;
    int codecConfigCallback(unsigned char* data, unsigned int length) override;
    int setupCallback(int codecType) override;
    void playbackStartCallback(int sessionId) override;
    void playbackStopCallback(int sessionId) override;

private:
    HeadUnitEvents* const mEvents;  // Unowned.
    AudioSink* const mSink;         // Unowned; acknowledges blocks.
    const std::string mName;        // Event source, e.g. "audio media".
};

// Records open and close requests and acknowledgements. It has no pointer to the audio source, so
// it cannot send microphone data itself.
class RecordingMicrophoneCallbacks : public IAudioSourceCallbacks {
public:
    explicit RecordingMicrophoneCallbacks(HeadUnitEvents* events);
    void ackCallback(int sessionId, unsigned int count) override;
    int microphoneRequestCallback(bool open, bool flag2, bool flag3, int maxUnacked) override;

private:
    HeadUnitEvents* const mEvents;  // Unowned.
};

// Logs feedback events by name and sends nothing back.
class RecordingInputCallbacks : public IInputSourceCallbacks {
public:
    explicit RecordingInputCallbacks(HeadUnitEvents* events);
    void onInputFeedback(const vesk::InputFeedback& feedback) override;

private:
    HeadUnitEvents* const mEvents;  // Unowned.
};

// Needs the endpoint as well as the log, because the pairing reply is sent from inside the request
// callback.
class RecordingBluetoothCallbacks : public IBluetoothCallbacks {
public:
    RecordingBluetoothCallbacks(HeadUnitEvents* events, BluetoothEndpoint* endpoint);
    void onPairingRequest(const std::string& phoneAddress, int pairingMethod) override;
    void onAuthenticationResult(int status) override;

private:
    HeadUnitEvents* const mEvents;     // Unowned.
    BluetoothEndpoint* const mEndpoint;  // Unowned; answers pairing requests.
};

// The reply is written into the struct that the caller passes in, so no endpoint pointer is
// needed.
class RecordingWifiCallbacks : public IWifiProjectionCallbacks {
public:
    explicit RecordingWifiCallbacks(HeadUnitEvents* events);
    void onWifiCredentialsRequest(CarWifiCredentialsStruct* credentials) override;

private:
    HeadUnitEvents* const mEvents;  // Unowned.
};

// The status channels' callbacks: one event per call; phone texts escaped, images and
// thumbnails by their length.
class RecordingNavigationCallbacks : public INavigationStatusCallbacks {
public:
    explicit RecordingNavigationCallbacks(HeadUnitEvents* events);
    void navigationStatusCallback(int status) override;
    void navigationNextTurnCallback(const std::string& road, int turnSide, int event,
                                    const std::string& image, int turnAngle,
                                    int turnNumber) override;
    void navigationNextTurnDistanceCallback(
        int distance, int timeSeconds, int displayDistanceE3,
        vesk::NavigationNextTurnDistanceEvent_DistanceUnits displayDistanceUnit) override;
    void navigationStateCallback(const vesk::NavigationState& state) override;
    void navigationCurrentPositionCallback(
        const vesk::NavigationCurrentPosition& position) override;

private:
    HeadUnitEvents* const mEvents;  // Unowned.
};

// One status update becomes one event however many calls it lists, so a test that looks for a
// single call should match on its part of the text.
class RecordingPhoneStatusCallbacks : public IPhoneStatusCallbacks {
public:
    explicit RecordingPhoneStatusCallbacks(HeadUnitEvents* events);
    void phoneStatusCallback(const PhoneStatusStruct& status) override;

private:
    HeadUnitEvents* const mEvents;  // Unowned.
};

// Both callbacks use the source "media playback"; status texts start with "state" and metadata
// texts with "metadata", which lets a needle tell them apart.
class RecordingMediaPlaybackCallbacks : public IMediaPlaybackStatusCallbacks {
public:
    explicit RecordingMediaPlaybackCallbacks(HeadUnitEvents* events);
    void mediaPlaybackStatusCallback(const MediaPlaybackStatusStruct& status) override;
    void mediaPlaybackMetadataCallback(const MediaPlaybackMetadataStruct& metadata) override;

private:
    HeadUnitEvents* const mEvents;  // Unowned.
};

/*
 * Turns the callbacks of the control channel and the service endpoints into lines of the event log
 * and gives the phone the replies a test run needs. Each callback adds one event; where it also
 * answers through the controller, a sink or the Bluetooth endpoint, the event goes in first, so
 * the log shows the request before any effect of the answer. ControllerTally keeps a few
 * controller results apart from the log under its own lock, so they can be read as values instead
 * of being parsed from text.
 */
#include "RecordingCallbacks.h"

#include "AudioSink.h"
#include "BluetoothEndpoint.h"
#include "Controller.h"
#include "MonotonicClock.h"
#include "VeskLog.h"
#include "VideoSink.h"
#include "input.pb.h"

namespace {

std::string str(int v) { return std::to_string(v); }

// Strings received from the phone pass through here so that escaping happens in one place; use it
// for any new callback that logs a peer string.
std::string quoted(const std::string& peerText) {
    return "\"" + VeskUtil::EscapeForLog(peerText) + "\"";
}

// Joins with single spaces and no trailing one: {120, 95} gives "120 95", an empty vector gives an
// empty string.
std::string list(const std::vector<int>& values) {
    std::string out;
    for (int v : values) out += (out.empty() ? "" : " ") + str(v);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void ControllerTally::addUnrecoverable(int status) {
    std::lock_guard<std::mutex> lock(mLock);
    mUnrecoverable.push_back(status);
}
// Repeated levels are kept too, so the list is a history rather than the last value.
void ControllerTally::addBattery(int level) {
    std::lock_guard<std::mutex> lock(mLock);
    mBatteryLevels.push_back(level);
}
void ControllerTally::setDeviceName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mLock);
    mDeviceName = name;
}
void ControllerTally::addPingReport() {
    std::lock_guard<std::mutex> lock(mLock);
    ++mPingReports;
}
void ControllerTally::setByeBye() {
    std::lock_guard<std::mutex> lock(mLock);
    mByeBye = true;
}
// Returns a copy made under the lock, so the caller can walk it while callbacks go on appending.
std::vector<int> ControllerTally::unrecoverable() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mUnrecoverable;
}
std::vector<int> ControllerTally::batteryLevels() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mBatteryLevels;
}
std::string ControllerTally::deviceName() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mDeviceName;
}
int ControllerTally::pingReports() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mPingReports;
}
bool ControllerTally::byeBye() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mByeBye;
}

// ---------------------------------------------------------------------------------------------

RecordingControllerCallbacks::RecordingControllerCallbacks(HeadUnitEvents* events,
                                                           IHeadUnitHost* host,
                                                           std::shared_ptr<ControllerTally> tally)
    : mEvents(events), mHost(host), mTally(std::move(tally)) {}

// Of the six strings only the last two reach the log, both escaped there; the tally gets the
// device name as received.
void RecordingControllerCallbacks::serviceDiscoveryRequestCallback(
    const std::string& string1, const std::string& string2, const std::string& string3,
    const std::string& string4, const std::string& deviceName, const std::string& phoneString1) {
    (void)string1;
    (void)string2;
    (void)string3;
    (void)string4;
    mTally->setDeviceName(deviceName);
    mEvents->add("controller", "service discovery request from " + quoted(deviceName) +
                                   " (phone " + quoted(phoneString1) + ")");
}

// The status is in the tally and the log before stopLink() is called, so both already hold the
// cause when the stop begins.
void RecordingControllerCallbacks::unrecoverableErrorCallback(vesk::MessageStatus status) {
    mTally->addUnrecoverable(status);
    mEvents->add("controller", "unrecoverable error " + str(status) + " (" +
                                   vesk::MessageStatus_Name(status) + "); stopping the link");
    mHost->stopLink("unrecoverable error " + str(status));
}

// Only counts and logs; no ping reply is sent from here. The timestamp is printed as received,
// with no unit assumed.
void RecordingControllerCallbacks::pingRequestCallback(int64_t timestamp) {
    mTally->addPingReport();
    mEvents->add("controller", "phone ping reported, timestamp " + std::to_string(timestamp));
}

// Echoes the requested type back as the new focus, so no request is refused.
void RecordingControllerCallbacks::navigationFocusCallback(vesk::NavFocusType type) {
    mEvents->add("controller", "navigation focus request " + vesk::NavFocusType_Name(type) +
                                   "; granted");
    mHost->controller().setNavigationFocus(type);
}

// The response is sent before the stop is requested; in the reverse order the link could already
// be going down when the answer is due. The tally flag is set before the event is added, so a
// thread that has seen the event also finds byeBye() true.
void RecordingControllerCallbacks::byeByeRequestCallback(vesk::ByeByeReason reason) {
    mTally->setByeBye();
    mEvents->add("controller", "bye-bye request (" + vesk::ByeByeReason_Name(reason) +
                                   "); answering and stopping the link");
    mHost->controller().sendByeByeResponse();
    mHost->stopLink("bye-bye");
}

void RecordingControllerCallbacks::byeByeResponseCallback() {
    mEvents->add("controller", "bye-bye response");
}

void RecordingControllerCallbacks::voiceSessionNotificationCallback(vesk::VoiceSessionStatus s) {
    mEvents->add("controller", "voice session " + vesk::VoiceSessionStatus_Name(s));
}

void RecordingControllerCallbacks::audioFocusRequestCallback(vesk::AudioFocusRequestType request) {
    // Logged before the mapping, so a request type without a case below still leaves an event even
    // though it gets no answer.
    mEvents->add("controller", "audio focus request " + vesk::AudioFocusRequestType_Name(request));
    vesk::AudioFocusStateType state = vesk::AUDIO_FOCUS_STATE_INVALID;
    // A plain gain gives GAIN and a release gives LOSS. Both transient forms give GAIN_TRANSIENT,
    // so a request that would allow ducking is answered like any other transient one.
    switch (request) {
        case vesk::AUDIO_FOCUS_GAIN: state = vesk::AUDIO_FOCUS_STATE_GAIN; break;
        case vesk::AUDIO_FOCUS_GAIN_TRANSIENT:
        case vesk::AUDIO_FOCUS_GAIN_TRANSIENT_MAY_DUCK:
            state = vesk::AUDIO_FOCUS_STATE_GAIN_TRANSIENT;
            break;
        case vesk::AUDIO_FOCUS_RELEASE: state = vesk::AUDIO_FOCUS_STATE_LOSS; break;
        // Returning here keeps the initial INVALID state from being sent to the phone.
        default: return;
    }
    mHost->controller().setAudioFocus(state, false);
}

void RecordingControllerCallbacks::carConnectedDevicesRequestCallback() {
    mEvents->add("controller", "car connected devices request");
}

void RecordingControllerCallbacks::userSwitchRequestCallback(const ConnectedDeviceStruct& device) {
    mEvents->add("controller", "user switch request for " + quoted(device.name) + " id " +
                                   str(device.id));
}

// The level enters the tally before the event is added, so a waiter woken by the event finds it in
// batteryLevels(). The remaining time is printed without a unit.
void RecordingControllerCallbacks::batteryStatusNotificationCallback(int level, int timeRemaining,
                                                                     bool critical) {
    mTally->addBattery(level);
    mEvents->add("controller", "battery level " + str(level) + ", " + str(timeRemaining) +
                                   " remaining" + (critical ? ", critical" : ""));
}

void RecordingControllerCallbacks::highLatencyCallback(std::vector<int> latencies) {
    mEvents->add("controller", "high ping latency: " + list(latencies) + " ms");
}

void RecordingControllerCallbacks::normalLatencyCallback(std::vector<int> latencies) {
    mEvents->add("controller", "ping latency normal again: " + list(latencies) + " ms");
}

// ---------------------------------------------------------------------------------------------

RecordingVideoCallbacks::RecordingVideoCallbacks(HeadUnitEvents* events, VideoSink* sink)
    : mEvents(events), mSink(sink) {}

// The frame is not decoded: only its length is logged, and it is acknowledged straight away.
// Neither buffer nor data is kept after the return.
void RecordingVideoCallbacks::dataAvailableCallback(int sessionId, uint64_t timestamp,
                                                    const std::shared_ptr<IoBuffer>& buffer,
                                                    unsigned char* data, unsigned int length) {
    (void)buffer;
    (void)data;
    mEvents->add("video", "frame of " + str(static_cast<int>(length)) + " bytes, session " +
                              str(sessionId) + ", timestamp " + std::to_string(timestamp));
    // The vector holds one entry for this one frame. Its value is the local monotonic clock in
    // nanoseconds at the time of the acknowledgement, not the timestamp that came with the frame.
    mSink->ackFrames(sessionId, std::vector<uint64_t>{static_cast<uint64_t>(
                                    VeskUtil::MonotonicClock::GetCurrentMonoTimeNs())});
}

int RecordingVideoCallbacks::codecConfigCallback(unsigned char* data, unsigned int length) {
    (void)data;
    mEvents->add("video", "codec configuration of " + str(static_cast<int>(length)) + " bytes");
    return 0;
}

// Returns 0 for any codec type, which the event words as accepted; nothing here compares it with
// what the sink was configured for.
int RecordingVideoCallbacks::setupCallback(int codecType) {
    mEvents->add("video", "setup for codec " + str(codecType) + "; accepted");
    return 0;
}

void RecordingVideoCallbacks::playbackStartCallback(int sessionId) {
    mEvents->add("video", "playback start, session " + str(sessionId));
}

void RecordingVideoCallbacks::playbackStopCallback(int sessionId) {
    mEvents->add("video", "playback stop, session " + str(sessionId));
}

void RecordingVideoCallbacks::sourceVideoConfigCallback(int configurationIndex) {
    mEvents->add("video", "configuration " + str(configurationIndex) + " chosen");
}

// The requested mode is handed straight back to the sink as the current one, so a request for mode
// 2 is answered with mode 2. The reason affects only the log.
void RecordingVideoCallbacks::videoFocusCallback(int focusMode, int reason) {
    mEvents->add("video", "video focus request mode " + str(focusMode) + ", reason " + str(reason));
    mSink->setVideoFocus(focusMode, false);
}

void RecordingVideoCallbacks::actionTakenNotificationCallback(vesk::ActionType action) {
    mEvents->add("video", "action taken " + str(action));
}

// ---------------------------------------------------------------------------------------------

RecordingAudioCallbacks::RecordingAudioCallbacks(HeadUnitEvents* events, AudioSink* sink,
                                                 std::string name)
    : mEvents(events), mSink(sink), mName(std::move(name)) {}

// This overload logs and sends no acknowledgement; "(byte form)" in the text lets a test tell it
// from the buffer overload.
void RecordingAudioCallbacks::dataAvailableCallback(int sessionId, uint64_t timestamp,
                                                    unsigned char* data, unsigned int length) {
    (void)data;
    mEvents->add(mName, "audio block (byte form) of " + str(static_cast<int>(length)) +
                            " bytes, session " + str(sessionId) + ", timestamp " +
                            std::to_string(timestamp));
}

// One block is acknowledged per call with the current monotonic time, as for video frames; the
// samples are not played or kept. Events of several sinks are told apart by mName.
void RecordingAudioCallbacks::dataAvailableCallback(int sessionId, uint64_t timestamp,
                                                    const std::shared_ptr<IoBuffer>& buffer,
                                                    unsigned char* data, unsigned int length) {
    (void)buffer;
    (void)data;
    mEvents->add(mName, "audio block of " + str(static_cast<int>(length)) + " bytes, session " +
                            str(sessionId) + ", timestamp " + std::to_string(timestamp));
    mSink->ackFrames(sessionId, std::vector<uint64_t>{static_cast<uint64_t>(
                                    VeskUtil::MonotonicClock::GetCurrentMonoTimeNs())});
}

int RecordingAudioCallbacks::codecConfigCallback(unsigned char* data, unsigned int length) {
    (void)data;
    mEvents->add(mName, "codec configuration of " + str(static_cast<int>(length)) + " bytes");
    return 0;
}

int RecordingAudioCallbacks::setupCallback(int codecType) {
    mEvents->add(mName, "setup for codec " + str(codecType) + "; accepted");
    return 0;
}

void RecordingAudioCallbacks::playbackStartCallback(int sessionId) {
    mEvents->add(mName, "playback start, session " + str(sessionId));
}

void RecordingAudioCallbacks::playbackStopCallback(int sessionId) {
    mEvents->add(mName, "playback stop, session " + str(sessionId));
}

// ---------------------------------------------------------------------------------------------

RecordingMicrophoneCallbacks::RecordingMicrophoneCallbacks(HeadUnitEvents* events)
    : mEvents(events) {}

void RecordingMicrophoneCallbacks::ackCallback(int sessionId, unsigned int count) {
    mEvents->add("microphone", "phone acknowledged " + std::to_string(count) +
                                   " blocks of session " + str(sessionId));
}

// Open and close both return 0, and the event names this as session 0. Flags appear only when set:
// an open with flag2 and a limit of 4 reads "open request (flag2 max unacked 4); session 0". No
// recording is started here.
int RecordingMicrophoneCallbacks::microphoneRequestCallback(bool open, bool flag2, bool flag3,
                                                            int maxUnacked) {
    mEvents->add("microphone", std::string(open ? "open" : "close") + " request (" +
                                   (flag2 ? "flag2 " : "") + (flag3 ? "flag3 " : "") +
                                   "max unacked " + str(maxUnacked) + "); session 0");
    return 0;
}

RecordingInputCallbacks::RecordingInputCallbacks(HeadUnitEvents* events) : mEvents(events) {}

void RecordingInputCallbacks::onInputFeedback(const vesk::InputFeedback& feedback) {
    mEvents->add("input", "feedback " + vesk::FeedbackEvent_Name(feedback.event()));
}

RecordingBluetoothCallbacks::RecordingBluetoothCallbacks(HeadUnitEvents* events,
                                                         BluetoothEndpoint* endpoint)
    : mEvents(events), mEndpoint(endpoint) {}

// Answers at once through the endpoint and passes false, which the event words as not paired yet.
// The pairing method is logged but does not change the answer.
void RecordingBluetoothCallbacks::onPairingRequest(const std::string& phoneAddress,
                                                   int pairingMethod) {
    mEvents->add("bluetooth", "pairing request from " + quoted(phoneAddress) + ", method " +
                                  str(pairingMethod) + "; ready, not paired yet");
    mEndpoint->onReadyForPairing(false);
}

void RecordingBluetoothCallbacks::onAuthenticationResult(int status) {
    mEvents->add("bluetooth", "authentication result " + str(status));
}

RecordingWifiCallbacks::RecordingWifiCallbacks(HeadUnitEvents* events) : mEvents(events) {}

// Fills the caller's struct in place with a fixed test network, so the pointer must not be null.
// The values are the same for each request, and assigning channels replaces a list already there
// with the single entry 36. The event names the network but leaves out the password.
void RecordingWifiCallbacks::onWifiCredentialsRequest(CarWifiCredentialsStruct* credentials) {
    credentials->ssid = "vesk-test-ap";
    credentials->password = "test-passphrase";
    credentials->securityMode = 0;
    credentials->accessPointType = 0;
    credentials->channels = {36};
    mEvents->add("wifi", "credentials request; answered with network \"vesk-test-ap\"");
}

// ---------------------------------------------------------------------------------------------

RecordingNavigationCallbacks::RecordingNavigationCallbacks(HeadUnitEvents* events)
    : mEvents(events) {}

void RecordingNavigationCallbacks::navigationStatusCallback(int status) {
    mEvents->add("navigation", "status " + str(status));
}

// Only the size of the image is logged, so an empty one reads "image of 0 bytes". Side, event,
// angle and number stay raw numbers.
void RecordingNavigationCallbacks::navigationNextTurnCallback(const std::string& road, int turnSide,
                                                              int event, const std::string& image,
                                                              int turnAngle, int turnNumber) {
    mEvents->add("navigation", "next turn on " + quoted(road) + ", side " + str(turnSide) +
                                   ", event " + str(event) + ", image of " +
                                   std::to_string(image.size()) + " bytes, angle " +
                                   str(turnAngle) + ", number " + str(turnNumber));
}

// displayDistanceE3 counts thousandths: 1500 is printed as "1500e-3", which stands for 1.5 of the
// display unit. The unit appears as its enum number, because str() takes an int.
void RecordingNavigationCallbacks::navigationNextTurnDistanceCallback(
    int distance, int timeSeconds, int displayDistanceE3,
    vesk::NavigationNextTurnDistanceEvent_DistanceUnits displayDistanceUnit) {
    mEvents->add("navigation", "next turn in " + str(distance) + " (" + str(timeSeconds) +
                                   " s), shown as " + str(displayDistanceE3) + "e-3 unit " +
                                   str(displayDistanceUnit));
}

// Only the sizes of the two repeated fields are logged, so different routes with equal counts give
// the same text.
void RecordingNavigationCallbacks::navigationStateCallback(const vesk::NavigationState& state) {
    mEvents->add("navigation", "route of " + str(state.steps_size()) + " steps, " +
                                   str(state.destinations_size()) + " destinations");
}

void RecordingNavigationCallbacks::navigationCurrentPositionCallback(
    const vesk::NavigationCurrentPosition& position) {
    mEvents->add("navigation", "position with " + str(position.destination_distances_size()) +
                                   " destination distances");
}

RecordingPhoneStatusCallbacks::RecordingPhoneStatusCallbacks(HeadUnitEvents* events)
    : mEvents(events) {}

// numCalls bounds the walk through calls, which must hold at least that many entries. With zero
// calls the text is just "0 calls"; otherwise each call adds a part that starts with "; ", and the
// whole list becomes one event.
void RecordingPhoneStatusCallbacks::phoneStatusCallback(const PhoneStatusStruct& status) {
    std::string text = str(status.numCalls) + " calls";
    for (int i = 0; i < status.numCalls; ++i) {
        const PhoneCallStruct& call = status.calls[i];
        text += "; state " + str(call.state) + " number " + quoted(call.number) + " id " +
                quoted(call.id) + " type " + quoted(call.numberType) + " duration " +
                str(call.duration) + " thumbnail of " + std::to_string(call.thumbnail.size()) +
                " bytes";
    }
    mEvents->add("phone status", text);
}

RecordingMediaPlaybackCallbacks::RecordingMediaPlaybackCallbacks(HeadUnitEvents* events)
    : mEvents(events) {}

void RecordingMediaPlaybackCallbacks::mediaPlaybackStatusCallback(
    const MediaPlaybackStatusStruct& status) {
    mEvents->add("media playback", "state " + str(status.state) + " " + quoted(status.text2) +
                                       " value " + std::to_string(status.value3));
}

// text3 is printed before text2, so positions in the event do not follow the field numbers; a
// needle for waitFor() that spans several fields must use this order.
void RecordingMediaPlaybackCallbacks::mediaPlaybackMetadataCallback(
    const MediaPlaybackMetadataStruct& metadata) {
    mEvents->add("media playback", "metadata " + quoted(metadata.text1) + " " +
                                       quoted(metadata.text3) + " " + quoted(metadata.text2) + " " +
                                       quoted(metadata.text4) + " " + quoted(metadata.text5) + " " +
                                       std::to_string(metadata.value6) + " " +
                                       str(metadata.value7));
}

#include "RecordingListeners.h"

#include <algorithm>

using libmiravo::AudioStreamInfo;
using libmiravo::MediaMetadataInfo;
using libmiravo::MediaStatusInfo;
using libmiravo::VideoStreamInfo;

void HostEventLog::add(const std::string& event) {
    std::lock_guard<std::mutex> hold(mLock);
    mEvents.push_back(event);
    mAdded.notify_all();
}

std::vector<std::string> HostEventLog::events() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mEvents;
}

size_t HostEventLog::count(const std::string& event) const {
    std::lock_guard<std::mutex> hold(mLock);
    return static_cast<size_t>(std::count(mEvents.begin(), mEvents.end(), event));
}

bool HostEventLog::waitFor(const std::string& event, size_t times,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mLock);
    return mAdded.wait_for(hold, timeout, [&] {
        return static_cast<size_t>(std::count(mEvents.begin(), mEvents.end(), event)) >= times;
    });
}

void HostEventLog::clear() {
    std::lock_guard<std::mutex> hold(mLock);
    mEvents.clear();
}

std::string describeAudio(const AudioStreamInfo& info) {
    return std::to_string(info.stream) + " " + std::to_string(info.codec) + " " +
           std::to_string(info.sampleRate) + " " + std::to_string(info.channels) + " " +
           std::to_string(info.bits) + " " + std::to_string(info.reserved);
}

namespace {

std::string describeVideo(const VideoStreamInfo& info) {
    return std::to_string(info.codec) + " " + std::to_string(info.width) + "x" +
           std::to_string(info.height) + " at " + std::to_string(info.x) + "," +
           std::to_string(info.y) + " visible " + std::to_string(info.visibleWidth) + "x" +
           std::to_string(info.visibleHeight);
}

}  // namespace

void RecordingSessionListener::onStateChanged(libmiravo::State state) {
    mLog->add("state " + std::to_string(static_cast<int>(state)));
}
void RecordingSessionListener::onVoiceSession(uint8_t status) {
    mLog->add("voice " + std::to_string(status));
}
void RecordingSessionListener::onAudioFocusRequest(uint8_t request) {
    mLog->add("audio focus request " + std::to_string(request));
}
void RecordingSessionListener::onVideoFocus(uint8_t mode) {
    mLog->add("video focus " + std::to_string(mode));
}

void RecordingPhoneStatusListener::onPhoneCallState(uint8_t index, uint8_t state) {
    mLog->add("call " + std::to_string(index) + " " + std::to_string(state));
}

void RecordingMediaStatusListener::onMediaStatus(const MediaStatusInfo* s) {
    mLog->add("media status " + std::to_string(s->state) + " '" + s->text2 + "' " +
              std::to_string(s->value3) + " " + std::to_string(s->flag4) + " " +
              std::to_string(s->flag5) + " " + std::to_string(s->flag6));
}
void RecordingMediaStatusListener::onMediaMetadata(const MediaMetadataInfo* m) {
    mLog->add("media metadata '" + m->text1 + "' '" + m->text3 + "' '" + m->text2 + "' '" +
              m->text4 + "' '" + m->text5 + "' " + std::to_string(m->value6) + " " +
              std::to_string(m->value7));
}

void RecordingAudioOutputListener::onStreamStart(const AudioStreamInfo* info) {
    mLog->add("audio start " + describeAudio(*info));
}
void RecordingAudioOutputListener::onStreamStop(const AudioStreamInfo* info) {
    mLog->add("audio stop " + describeAudio(*info));
}
void RecordingAudioOutputListener::onStreamData(const AudioStreamInfo* info, const uint8_t*,
                                                uint32_t length) {
    mLog->add("audio data " + std::to_string(info->stream) + " " + std::to_string(length));
}

void RecordingVideoListener::onStreamStart(const VideoStreamInfo* info) {
    mLog->add("video start " + describeVideo(*info));
}
void RecordingVideoListener::onStreamStop(const VideoStreamInfo* info) {
    mLog->add("video stop " + describeVideo(*info));
}
void RecordingVideoListener::onStreamData(const VideoStreamInfo*, const uint8_t* data,
                                          uint32_t length) {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mData.emplace_back(reinterpret_cast<const char*>(data), length);
        mAddresses.push_back(data);
    }
    mLog->add("video data " + std::to_string(length));
    if (duringData) duringData(data, length);
}
std::vector<std::string> RecordingVideoListener::data() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mData;
}
std::vector<const uint8_t*> RecordingVideoListener::addresses() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mAddresses;
}

void RecordingMicrophoneListener::onMicrophoneOpen(const AudioStreamInfo* info) {
    mLog->add("mic open " + describeAudio(*info));
}
void RecordingMicrophoneListener::onMicrophoneClose(const AudioStreamInfo* info) {
    mLog->add("mic close " + describeAudio(*info));
}
int RecordingMicrophoneListener::readMicrophone(const AudioStreamInfo*, uint8_t* buffer,
                                                uint32_t length) {
    if (!read) return 0;
    const int n = read(buffer, length);
    mLog->add("mic read " + std::to_string(n));
    return n;
}

std::string RecordingBluetoothListener::getCarBluetoothAddress() {
    mLog->add("bt address");
    return carAddress;
}
int RecordingBluetoothListener::getPhonePairingState(const std::string& phoneAddress) {
    mLog->add("bt pairing state " + phoneAddress);
    return pairingState;
}
int RecordingBluetoothListener::getBluetoothState() {
    mLog->add("bt state");
    return bluetoothState;
}
int RecordingBluetoothListener::isPaired(const std::string& phoneAddress) {
    mLog->add("bt paired " + phoneAddress);
    return paired;
}

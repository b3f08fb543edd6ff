#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "IAudioOutputListener.h"
#include "IBluetoothListener.h"
#include "IMediaStatusListener.h"
#include "IMicrophoneListener.h"
#include "IPhoneStatusListener.h"
#include "ISessionListener.h"
#include "IVideoListener.h"

// Host listeners that record every call as one line of text ("voice 2", "call 0 4",
// "media status 2 'text' 7 1 0 1", ...) in a shared, thread-safe event log.
class HostEventLog {
public:
    void add(const std::string& event);
    std::vector<std::string> events() const;
    size_t count(const std::string& event) const;
    // Waits until `event` was recorded `times` times; false after `timeout`.
    bool waitFor(const std::string& event, size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void clear();

private:
    mutable std::mutex mLock;                // Guards mEvents.
    mutable std::condition_variable mAdded;  // Signalled for every event.
    std::vector<std::string> mEvents;        // Oldest first.
};

class RecordingSessionListener final : public libmiravo::ISessionListener {
public:
    explicit RecordingSessionListener(HostEventLog* log) : mLog(log) {}
    void onStateChanged(libmiravo::State state) override;
    void onVoiceSession(uint8_t status) override;
    void onAudioFocusRequest(uint8_t request) override;
    void onVideoFocus(uint8_t mode) override;

private:
    HostEventLog* const mLog;  // Not owned.
};

class RecordingPhoneStatusListener final : public libmiravo::IPhoneStatusListener {
public:
    explicit RecordingPhoneStatusListener(HostEventLog* log) : mLog(log) {}
    void onPhoneCallState(uint8_t index, uint8_t state) override;

private:
    HostEventLog* const mLog;  // Not owned.
};

class RecordingMediaStatusListener final : public libmiravo::IMediaStatusListener {
public:
    explicit RecordingMediaStatusListener(HostEventLog* log) : mLog(log) {}
    void onMediaStatus(const libmiravo::MediaStatusInfo* status) override;
    void onMediaMetadata(const libmiravo::MediaMetadataInfo* metadata) override;

private:
    HostEventLog* const mLog;  // Not owned.
};

class RecordingAudioOutputListener final : public libmiravo::IAudioOutputListener {
public:
    explicit RecordingAudioOutputListener(HostEventLog* log) : mLog(log) {}
    void onStreamStart(const libmiravo::AudioStreamInfo* info) override;
    void onStreamStop(const libmiravo::AudioStreamInfo* info) override;
    void onStreamData(const libmiravo::AudioStreamInfo* info, const uint8_t* data,
                      uint32_t length) override;

private:
    HostEventLog* const mLog;  // Not owned.
};

// Keeps, besides the event, the bytes and the address of every onStreamData, in order.
class RecordingVideoListener final : public libmiravo::IVideoListener {
public:
    explicit RecordingVideoListener(HostEventLog* log) : mLog(log) {}
    void onStreamStart(const libmiravo::VideoStreamInfo* info) override;
    void onStreamStop(const libmiravo::VideoStreamInfo* info) override;
    void onStreamData(const libmiravo::VideoStreamInfo* info, const uint8_t* data,
                      uint32_t length) override;

    std::vector<std::string> data() const;
    std::vector<const uint8_t*> addresses() const;
    // Runs inside every onStreamData after it was recorded, before it returns (the
    // test's own thread sets it before the stream starts).
    std::function<void(const uint8_t* data, uint32_t length)> duringData;

private:
    HostEventLog* const mLog;                // Not owned.
    mutable std::mutex mLock;                // Guards the two records below.
    std::vector<std::string> mData;          // Bytes of each call.
    std::vector<const uint8_t*> mAddresses;  // Data pointer of each call.
};

// readMicrophone delivers what `read` returns ("mic read <result>"); without it, nothing (0).
class RecordingMicrophoneListener final : public libmiravo::IMicrophoneListener {
public:
    explicit RecordingMicrophoneListener(HostEventLog* log) : mLog(log) {}
    void onMicrophoneOpen(const libmiravo::AudioStreamInfo* info) override;
    void onMicrophoneClose(const libmiravo::AudioStreamInfo* info) override;
    int readMicrophone(const libmiravo::AudioStreamInfo* info, uint8_t* buffer,
                       uint32_t length) override;

    // Set before the microphone opens; runs on the microphone reader thread.
    std::function<int(uint8_t* buffer, uint32_t length)> read;

private:
    HostEventLog* const mLog;  // Not owned.
};

// Answers with the fields below; records each call.
class RecordingBluetoothListener final : public libmiravo::IBluetoothListener {
public:
    explicit RecordingBluetoothListener(HostEventLog* log) : mLog(log) {}
    std::string getCarBluetoothAddress() override;
    int getPhonePairingState(const std::string& phoneAddress) override;
    int getBluetoothState() override;
    int isPaired(const std::string& phoneAddress) override;

    std::string carAddress = "00:11:22:33:44:55";
    int pairingState = 0;
    int bluetoothState = 0;
    int paired = 0;

private:
    HostEventLog* const mLog;  // Not owned.
};

// "stream codec rate channels bits reserved" of an audio record.
std::string describeAudio(const libmiravo::AudioStreamInfo& info);

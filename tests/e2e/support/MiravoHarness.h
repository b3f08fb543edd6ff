#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IMiravo.h"
#include "IPhoneServiceHandler.h"
#include "MiravoFiles.h"
#include "PhoneRfcommClient.h"
#include "PhoneServices.h"
#include "RecordingListeners.h"
#include "SocketRfcommTransport.h"
#include "TestPhone.h"

// The test phone on its own thread.
class PhoneRun {
public:
    PhoneRun(testphone::TestPhoneConfig config,
             std::vector<std::pair<testphone::ServiceKind,
                                   std::shared_ptr<testphone::IPhoneServiceHandler>>>
                 handlers = {});
    // Aborts a phone still running, then joins it.
    ~PhoneRun();
    testphone::TestPhoneResult join();
    void abort() { mPhone.abort(); }
    // Waits up to `timeout` for the phone's run to end; true once it has.
    bool waitEnded(std::chrono::milliseconds timeout);

private:
    testphone::TestPhone mPhone;
    std::mutex mLock;              // Guards mResult and mEnded.
    std::condition_variable mEnd;  // The run ended.
    testphone::TestPhoneResult mResult;
    bool mEnded = false;
    std::thread mThread;  // Started last, joined by join() or the destructor.
};

// A host of the process-wide library: its recording listeners, its RFCOMM stream (one end of
// a socket pair; the phone's setup client holds the other), both handed to the library. The
// destructor takes them back from the library.
class MiravoHost {
public:
    // With `mediaListeners` off, only the session, phone and media status listeners are set.
    explicit MiravoHost(bool mediaListeners = true);
    ~MiravoHost();
    // False (with a test failure) when the socket pair could not be made.
    bool ready() const { return phoneSetup != nullptr; }
    // The Wi-Fi accessory server's port; 0 before init.
    int port() const;

    HostEventLog events;
    RecordingSessionListener session;
    RecordingPhoneStatusListener phone;
    RecordingMediaStatusListener media;
    RecordingAudioOutputListener audio;
    RecordingVideoListener video;
    RecordingBluetoothListener bluetooth;
    std::unique_ptr<SocketRfcommTransport> rfcomm;
    std::unique_ptr<testphone::PhoneRfcommClient> phoneSetup;
    libmiravo::IMiravo* miravo = nullptr;

private:
    int mPair[2] = {-1, -1};
};

// The good phone for `port`, waiting for the head unit to end the session.
testphone::TestPhoneConfig miravoPhoneConfig(int port);
// Plays `frames` video frames of the test clip on the video sink.
std::shared_ptr<testphone::IPhoneServiceHandler> videoPlayer(int frames);

// Waits (up to 5 s) until the run loop's thread has ended; it ends a moment after it
// reported Disconnect. False if it still runs.
bool waitRunLoopEnded(libmiravo::IMiravo& miravo);

// The "state N" lines of a host event log, in order.
std::vector<std::string> stateEvents(const std::vector<std::string>& events);

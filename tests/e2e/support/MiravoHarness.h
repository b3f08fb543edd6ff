#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IMiravo.h"
#include "IPhoneServiceHandler.h"
#include "MiravoFiles.h"
#include "PhoneServices.h"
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

private:
    testphone::TestPhone mPhone;
    testphone::TestPhoneResult mResult;
    std::thread mThread;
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

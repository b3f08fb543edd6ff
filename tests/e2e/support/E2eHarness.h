#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "H264AccessUnits.h"
#include "HeadUnitEvents.h"
#include "IPhoneServiceHandler.h"
#include "MediaSinkScenario.h"
#include "MicrophoneScenario.h"
#include "TestHeadUnit.h"
#include "TestPhone.h"

// One phone session against one head unit, both in this process on their own threads,
// over real TCP on loopback with OpenSSL on both sides and certificates made at run time.
struct E2eRun {
    bool listening = false;
    TestHeadUnitOutcome headUnit;
    testphone::TestPhoneResult phone;
    std::vector<HeadUnitEvents::Event> events;  // The head unit's callbacks.

    // Events whose "source: text" contains `needle`.
    size_t count(const std::string& needle) const;
};

// The good phone credentials, generous timeouts (the tests also run under qemu), phone
// log kept in the result only.
testphone::TestPhoneConfig e2ePhoneConfig();
TestHeadUnitConfig e2eHeadUnitConfig();

// Scenarios the phone runs on the services they name.
using PhoneHandlers = std::vector<
    std::pair<testphone::ServiceKind, std::shared_ptr<testphone::IPhoneServiceHandler>>>;
constexpr std::chrono::milliseconds kPhoneGrace = std::chrono::seconds(10);

// Runs the session. `duringSession` (optional) runs on the test thread once the phone has
// every channel answered, with the live head unit. Once the head unit has ended, the phone
// gets `phoneGrace` to notice before it is aborted. `handlers` are added to the phone.
E2eRun runE2eSession(testphone::TestPhoneConfig phone, TestHeadUnitConfig headUnit,
                     const std::function<void(TestHeadUnit&)>& duringSession = nullptr,
                     std::chrono::milliseconds phoneGrace = kPhoneGrace,
                     const PhoneHandlers& handlers = {});

// The phone of the media tests: `clip` on video, 25 PCM blocks each on media and guidance
// audio, 12 microphone blocks with at most 3 unacknowledged.
struct MediaPhone {
    std::shared_ptr<testphone::MediaSinkScenario> media;
    std::shared_ptr<testphone::MicrophoneScenario> microphone;
    testphone::MicrophoneScenarioConfig microphoneConfig;
    PhoneHandlers handlers() const;
};
MediaPhone mediaPhone(const testphone::H264AccessUnits& clip);
// What such a phone of the 60-picture test clip saw once the head unit served it in full:
// video first, then the two audio streams, every picture and block acknowledged within its
// window, the microphone's 12 blocks taken and closed. Fatal when the streams are missing.
void expectMediaPhoneServed(const MediaPhone& phone);

// The bytes of the H.264 test clip in tests/e2e/data (empty when it cannot be read).
std::string readTestClip();

// Phone steps and head unit events, for failure messages.
std::string describe(const E2eRun& run);

// 1..n, the numbered messages a phone sent.
std::vector<int> oneTo(int n);

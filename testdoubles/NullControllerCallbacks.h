/*
 * Gives the controller a host whose callbacks return at once without effect, so a test derives
 * from it and overrides just the calls it checks. Nothing is recorded or answered: a request that
 * expects a reply from the host gets none unless an override sends it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IControllerCallbacks.h"

// Host callbacks that ignore everything; tests override what they watch.
class NullControllerCallbacks : public IControllerCallbacks {
public:
    void serviceDiscoveryRequestCallback(const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string&,
                                         const std::string&) override {}
    // Errors are swallowed too, so a test that must notice one has to override this.
    void unrecoverableErrorCallback(vesk::MessageStatus) override {}
    void pingRequestCallback(int64_t) override {}
    void navigationFocusCallback(vesk::NavFocusType) override {}
    void byeByeRequestCallback(vesk::ByeByeReason) override {}
    void byeByeResponseCallback() override {}
    void voiceSessionNotificationCallback(vesk::VoiceSessionStatus) override {}
    void audioFocusRequestCallback(vesk::AudioFocusRequestType) override {}
    void carConnectedDevicesRequestCallback() override {}
    void userSwitchRequestCallback(const ConnectedDeviceStruct&) override {}
    void batteryStatusNotificationCallback(int, int, bool) override {}
    // The list arrives by value, so an override may keep or move it.
    void highLatencyCallback(std::vector<int>) override {}
    void normalLatencyCallback(std::vector<int>) override {}
};

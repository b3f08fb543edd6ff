#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ConnectedDeviceStruct.h"
#include "protos.pb.h"

// The host's receiver of control-channel events. Called on the reader thread, except
// unrecoverableErrorCallback (also the writer and ping timer threads) and the latency
// reports (ping timer thread).
class IControllerCallbacks {
public:
    virtual ~IControllerCallbacks() = default;

    // The phone's discovery request strings 1-4, its device name and phone_info field 1.
    virtual void serviceDiscoveryRequestCallback(const std::string& string1,
                                                 const std::string& string2,
                                                 const std::string& string3,
                                                 const std::string& string4,
                                                 const std::string& deviceName,
                                                 const std::string& phoneString1) = 0;
    // The link cannot go on; the host is expected to stop it.
    virtual void unrecoverableErrorCallback(vesk::MessageStatus status) = 0;
    virtual void pingRequestCallback(int64_t timestamp) = 0;
    virtual void navigationFocusCallback(vesk::NavFocusType type) = 0;
    virtual void byeByeRequestCallback(vesk::ByeByeReason reason) = 0;
    virtual void byeByeResponseCallback() = 0;
    virtual void voiceSessionNotificationCallback(vesk::VoiceSessionStatus status) = 0;
    virtual void audioFocusRequestCallback(vesk::AudioFocusRequestType request) = 0;
    virtual void carConnectedDevicesRequestCallback() = 0;
    virtual void userSwitchRequestCallback(const ConnectedDeviceStruct& device) = 0;
    virtual void batteryStatusNotificationCallback(int level, int timeRemaining, bool critical) = 0;
    virtual void highLatencyCallback(std::vector<int> latencies) = 0;
    virtual void normalLatencyCallback(std::vector<int> latencies) = 0;
};

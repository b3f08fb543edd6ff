#pragma once

#include <string>

namespace libmiravo {

// Receives the phone's parsed setup messages, on the setup's reader thread.
class IRfcommWifiMsgCallbacks {
public:
    virtual void WifiVersionResponse(int majorVer, int minorVer, const std::string& deviceSerial,
                                     int status, int channel) = 0;
    virtual void WifiStartResponse(const std::string& ip, int port) = 0;
    virtual void WifiInfoRequest() = 0;
    virtual void WifiConnectStatus(int status) = 0;

protected:
    ~IRfcommWifiMsgCallbacks() = default;
};

}  // namespace libmiravo

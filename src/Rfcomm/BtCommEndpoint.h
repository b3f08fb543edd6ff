#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "IRfcommWifiMsgCallbacks.h"
#include "MiravoSettings.h"
#include "wifi_discovery.pb.h"

namespace libmiravo {

class BtCommEndpoint;
class ILinuxAccessoryTransport;
class RfcommConnection;

// Answers the phone's setup messages with the endpoint's values; runs on the reader thread.
class wifiMsgCallbacks final : public IRfcommWifiMsgCallbacks {
public:
    explicit wifiMsgCallbacks(BtCommEndpoint* endpoint) : mEndpoint(endpoint) {}

    void WifiVersionResponse(int majorVer, int minorVer, const std::string& deviceSerial,
                             int status, int channel) override;
    void WifiStartResponse(const std::string& ip, int port) override;
    void WifiInfoRequest() override;
    void WifiConnectStatus(int status) override;

private:
    BtCommEndpoint* const mEndpoint;  // Not owned; owns this object.
};

// Owns the RFCOMM setup of one Wi-Fi accessory and the values handed to the phone.
// start, stop and the destructor are serialised by one lock; the reader's callbacks never take
// it (they use the values' own lock), so stop may join the reader while holding it.
class BtCommEndpoint {
public:
    BtCommEndpoint();
    ~BtCommEndpoint();
    BtCommEndpoint(const BtCommEndpoint&) = delete;
    BtCommEndpoint& operator=(const BtCommEndpoint&) = delete;

    void setWlanInfo(int port, std::string ip, std::string bssid, std::string ssid,
                     std::string passphrase);
    // The version request the setup sends, built from `settings` (identities, access-point
    // channel); for the setup of the next start that finds none running. Built-in defaults
    // until then.
    void setVersionRequest(const MiravoSettings& settings);
    // Opens the stream and starts the setup (again); true.
    bool start();
    // Closes the stream, ends the setup and destroys it; nothing when not started. Never from
    // the reader thread.
    void stop();
    // What a phone's non-zero connect status requests: the library's asynchronous stop. It must
    // return at once and never stop this endpoint on the calling (reader) thread.
    void setStopRequestHandler(std::function<void()> handler);
    // The host's stream (not owned), used from the next start on. Under the start/stop lock:
    // a restart may come from a timer thread while a run sets it.
    void setTransport(ILinuxAccessoryTransport* transport);

private:
    friend class wifiMsgCallbacks;

    ILinuxAccessoryTransport* mTransport;           // Guarded by mLock. May be null.
    std::unique_ptr<wifiMsgCallbacks> mCallbacks;   // Owned; handed to the connection.
    std::unique_ptr<RfcommConnection> mConnection;  // Owned; from the first start to stop.
    bool mStarted;                                  // Guarded by mLock. Between start and stop.
    std::mutex mLock;                               // Serialises start and stop.
    // Guarded by mLock. Handed to each connection start creates.
    wifi_discovery::WifiVersionRequest mVersionRequest;

    std::mutex mInfoLock;                // Guards the values below and mStopRequest.
    int mPort;                           // TCP port in the start request.
    std::string mIp;                     // IPv4 address in the start request.
    std::string mBssid;                  // BSSID in the info response.
    std::string mSsid;                   // SSID in the info response.
    std::string mPassphrase;             // Passphrase in the info response. Secret.
    std::function<void()> mStopRequest;  // Called for a non-zero connect status.
};

}  // namespace libmiravo

#pragma once

#include <memory>
#include <string>

#include "wifi_discovery.pb.h"

namespace libmiravo {

class ILinuxAccessoryTransport;
class IRfcommWifiMsgCallbacks;
class RfcommConnectionPrivate;

// The wireless setup over the host's RFCOMM stream: one reader thread per run, which handles
// every frame, and a 15 s timer that resends the version request until the phone's connect
// status arrives.
class RfcommConnection {
public:
    static constexpr unsigned int kResendTimerId = 49057;
    static constexpr unsigned int kResendPeriodMs = 15000;

    // Neither pointer is owned; both outlive the connection. A null transport is never used.
    // `versionRequest` is what every version request of this connection sends.
    RfcommConnection(ILinuxAccessoryTransport* transport, IRfcommWifiMsgCallbacks* callbacks,
                     const wifi_discovery::WifiVersionRequest& versionRequest);
    ~RfcommConnection();
    RfcommConnection(const RfcommConnection&) = delete;
    RfcommConnection& operator=(const RfcommConnection&) = delete;

    // Starts the reader; while it runs, sends one version request from the calling thread
    // instead (a reader that ended after a read failure is replaced).
    void start();
    // Ends the reader and joins it; never from the reader thread.
    void stop();

    // Each writes one frame; true when the transport took all of it.
    bool sendVersionRequestMessage();
    bool sendStartRequestMessage(std::string& ip, int port);
    bool sendWifiInfoResponseMessage(std::string& ssid, std::string& passphrase, std::string& bssid,
                                     int mode);

private:
    std::unique_ptr<RfcommConnectionPrivate> mPrivate;  // Owned implementation.
};

}  // namespace libmiravo

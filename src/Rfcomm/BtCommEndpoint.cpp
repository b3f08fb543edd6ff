#include "BtCommEndpoint.h"

#include "ILinuxAccessoryTransport.h"
#include "RfcommConnection.h"
#include "RfcommFrames.h"
#include "VeskLog.h"

namespace libmiravo {

void wifiMsgCallbacks::WifiVersionResponse(int majorVer, int minorVer,
                                           const std::string& deviceSerial, int status,
                                           int channel) {
    VESK_TRACE_REPEATABLE("majorVer:%d minorVer%d deviceSerial:%s status:%d channel:%d", majorVer,
                          minorVer, VeskUtil::EscapeForLog(deviceSerial).c_str(), status, channel);
    std::string ip;
    int port;
    {
        std::lock_guard<std::mutex> hold(mEndpoint->mInfoLock);
        ip = mEndpoint->mIp;
        port = mEndpoint->mPort;
    }
    // The connection exists while its reader runs: stop destroys it only after the join.
    mEndpoint->mConnection->sendStartRequestMessage(ip, port);
}

void wifiMsgCallbacks::WifiStartResponse(const std::string& ip, int port) {
    VESK_TRACE_REPEATABLE("ip:%s port:%d", VeskUtil::EscapeForLog(ip).c_str(), port);
}

void wifiMsgCallbacks::WifiInfoRequest() {
    std::string ssid;
    std::string passphrase;
    std::string bssid;
    {
        std::lock_guard<std::mutex> hold(mEndpoint->mInfoLock);
        ssid = mEndpoint->mSsid;
        passphrase = mEndpoint->mPassphrase;
        bssid = mEndpoint->mBssid;
    }
    mEndpoint->mConnection->sendWifiInfoResponseMessage(ssid, passphrase, bssid, 0);
}

void wifiMsgCallbacks::WifiConnectStatus(int status) {
    VESK_LOG_REPEATABLE("wifi connect status: %d", status);
    if (status == 0) return;
    for (int i = 0; i < 4; ++i)
        VESK_LOG_REPEATABLE("-----------------------------wifi not connect, stop mv");
    std::function<void()> stop;
    {
        std::lock_guard<std::mutex> hold(mEndpoint->mInfoLock);
        stop = mEndpoint->mStopRequest;
    }
    if (stop) stop();
}

BtCommEndpoint::BtCommEndpoint()
    : mTransport(nullptr),
      mCallbacks(new wifiMsgCallbacks(this)),
      mStarted(false),
      mVersionRequest(makeVersionRequest(MiravoSettings())),
      mPort(-1) {}

BtCommEndpoint::~BtCommEndpoint() {
    stop();
}

void BtCommEndpoint::setWlanInfo(int port, std::string ip, std::string bssid, std::string ssid,
                                 std::string passphrase) {
    // One lock for all five values, so no answer mixes an old network with a new one.
    std::lock_guard<std::mutex> hold(mInfoLock);
    mPort = port;
    mIp = std::move(ip);
    mBssid = std::move(bssid);
    mSsid = std::move(ssid);
    mPassphrase = std::move(passphrase);
}

void BtCommEndpoint::setVersionRequest(const MiravoSettings& settings) {
    wifi_discovery::WifiVersionRequest request = makeVersionRequest(settings);
    std::lock_guard<std::mutex> hold(mLock);
    mVersionRequest = std::move(request);
}

void BtCommEndpoint::setStopRequestHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> hold(mInfoLock);
    mStopRequest = std::move(handler);
}

void BtCommEndpoint::setTransport(ILinuxAccessoryTransport* transport) {
    std::lock_guard<std::mutex> hold(mLock);
    mTransport = transport;
}

bool BtCommEndpoint::start() {
    std::lock_guard<std::mutex> hold(mLock);
    if (mTransport != nullptr) mTransport->open();
    if (!mConnection) {
        mConnection.reset(new RfcommConnection(mTransport, mCallbacks.get(), mVersionRequest));
    }
    mConnection->start();
    mStarted = true;
    return true;
}

void BtCommEndpoint::stop() {
    std::lock_guard<std::mutex> hold(mLock);
    if (!mStarted) return;
    // Closed before the connection is stopped, because that joins a reader which may be inside a
    // read.
    if (mTransport != nullptr) mTransport->close();
    if (mConnection) mConnection->stop();
    mConnection.reset();
    mStarted = false;
}

}  // namespace libmiravo

/*
 * Plays the phone in the wireless setup purely by reacting: it sends nothing until a frame asks
 * for it. The thread begun by start() cuts the byte stream into frames in receive(), and onFrame()
 * answers them and notes what it learnt in mResult. Other threads see that through result() and
 * waitDone(), which share mLock with it. stop() raises mQuit, which the thread checks between
 * polls of 50 ms, and the socket stays open for its owner.
 */
#include "PhoneRfcommClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "wifi_discovery.pb.h"

namespace testphone {

PhoneRfcommClient::PhoneRfcommClient(int fd, int connectStatus)
    : mFd(fd), mConnectStatus(connectStatus) {}

PhoneRfcommClient::~PhoneRfcommClient() {
    stop();
}

void PhoneRfcommClient::start() {
    // Resetting both flags lets the client run again after stop(), which must come first because
    // assigning over a joinable std::thread ends the program. mResult is kept, so setups counts on
    // across runs.
    mQuit.store(false);
    {
        std::lock_guard<std::mutex> hold(mLock);
        mEnded = false;
    }
    mThread = std::thread(&PhoneRfcommClient::run, this);
}

void PhoneRfcommClient::stop() {
    mQuit.store(true);
    if (mThread.joinable()) mThread.join();
}

bool PhoneRfcommClient::waitDone(int timeoutMs, int setup) {
    std::unique_lock<std::mutex> hold(mLock);
    // mEnded is part of the condition so that a closed stream ends the wait early. With setup 2,
    // the first connect status wakes the waiter but leaves the condition false, so it waits on.
    mChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                      [this, setup] { return mResult.setups >= setup || mEnded; });
    return mResult.setups >= setup;
}

RfcommSetupResult PhoneRfcommClient::result() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mResult;
}

bool PhoneRfcommClient::send(uint16_t type, const std::string& payload) {
    std::string frame;
    // The length leaves out the 4 header bytes: a payload of 300 bytes gives 0x01 0x2c. Two bytes
    // hold at most 65535, which limits the payload.
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
    frame.push_back(static_cast<char>(type >> 8));
    frame.push_back(static_cast<char>(type & 0xff));
    frame += payload;
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE, which would by
    // default end the process. A partial write counts as failure too.
    return ::send(mFd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
}

void PhoneRfcommClient::onFrame(uint16_t type, const std::string& payload) {
    std::lock_guard<std::mutex> hold(mLock);
    switch (type) {
        case wifi_discovery::MESSAGE_WIFI_VERSION_REQUEST_BT: {
            ++mResult.versionRequests;
            wifi_discovery::WifiVersionResponse response;
            response.set_major_version(4);
            response.set_minor_version(3);
            response.set_device_serial("test-phone");
            response.set_version_status(wifi_discovery::STATUS_SUCCESS);
            send(wifi_discovery::MESSAGE_WIFI_VERSION_RESPONSE_BT, response.SerializeAsString());
            break;
        }
        case wifi_discovery::MESSAGE_WIFI_REQUEST_START_BT: {
            wifi_discovery::WifiStartRequest request;
            if (!request.ParseFromString(payload)) break;
            mResult.startRequested = true;
            mResult.ip = request.ip_address();
            mResult.port = request.port();
            send(wifi_discovery::MESSAGE_WIFI_REQUEST_INFO_BT,
                 wifi_discovery::WifiInfoRequest().SerializeAsString());
            break;
        }
        case wifi_discovery::MESSAGE_WIFI_RESPONSE_INFO_BT: {
            wifi_discovery::WifiInfoResponse info;
            if (!info.ParseFromString(payload)) break;
            mResult.infoReceived = true;
            mResult.ssid = info.ssid();
            mResult.bssid = info.bssid();
            mResult.passphraseReceived = info.has_password();
            wifi_discovery::WifiConnectStatus status;
            status.set_connect_status(static_cast<wifi_discovery::MessageStatus>(mConnectStatus));
            const bool sent =
                send(wifi_discovery::MESSAGE_WIFI_CONNECT_STATUS_BT, status.SerializeAsString());
            mResult.connectStatusSent = mResult.connectStatusSent || sent;
            // Counted only when the whole status went out, and under the same lock as the fields
            // above, so a woken waiter finds ssid and bssid filled.
            if (sent) {
                ++mResult.setups;
                mChanged.notify_all();
            }
            break;
        }
        default:
            mResult.otherTypes.push_back(type);
            break;
    }
}

void PhoneRfcommClient::run() {
    receive();
    std::lock_guard<std::mutex> hold(mLock);
    mEnded = true;
    mChanged.notify_all();
}

void PhoneRfcommClient::receive() {
    std::string pending;
    uint8_t chunk[4096];
    while (!mQuit.load()) {
        pollfd entry{mFd, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) continue;
        const ssize_t n = ::read(mFd, chunk, sizeof(chunk));
        if (n <= 0) return;
        pending.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
        // One read may bring several frames or part of one. A frame with length 2 takes 6 bytes:
        // with 5 pending the loop waits for the next read, with 8 it handles the frame and keeps
        // 2.
        while (pending.size() >= 4) {
            const size_t length =
                (static_cast<uint8_t>(pending[0]) << 8) | static_cast<uint8_t>(pending[1]);
            if (pending.size() < 4 + length) break;
            const uint16_t type = static_cast<uint16_t>((static_cast<uint8_t>(pending[2]) << 8) |
                                                        static_cast<uint8_t>(pending[3]));
            onFrame(type, pending.substr(4, length));
            pending.erase(0, 4 + length);
        }
    }
}

}  // namespace testphone

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PhoneRfcommClient.h"

namespace testphone {

// The phone's Bluetooth leg against a host whose RFCOMM stream is a Unix stream socket:
// connects to it and runs the wireless setup (PhoneRfcommClient) until the connect status is
// sent; the stream stays open, as a phone's Bluetooth link does, until close().
class RfcommPhoneLeg {
public:
    explicit RfcommPhoneLeg(int connectStatus = 0) : mConnectStatus(connectStatus) {}
    ~RfcommPhoneLeg() { close(); }
    RfcommPhoneLeg(const RfcommPhoneLeg&) = delete;
    RfcommPhoneLeg& operator=(const RfcommPhoneLeg&) = delete;

    bool connect(const std::string& socketPath, std::string* error);
    // Waits until the connect status of the `setup`-th wireless setup on this stream went out.
    // With status 0 the announced address (127.0.0.1 when the head unit has none on its
    // interface) and port are the TCP target.
    bool waitForSetup(int timeoutMs, std::string* host, uint16_t* port, std::string* error,
                      int setup = 1);
    RfcommSetupResult result() const;
    void close();

    // The address a phone connects to for what the start request announced.
    static std::string tcpHost(const std::string& announced);

private:
    const int mConnectStatus;
    int mFd = -1;                                // Owned.
    std::unique_ptr<PhoneRfcommClient> mClient;  // Reads mFd.
    RfcommSetupResult mLast;                     // Of the client close() ended.
};

}  // namespace testphone

#include "RfcommPhoneLeg.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testphone {

bool RfcommPhoneLeg::connect(const std::string& socketPath, std::string* error) {
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so one that fills sun_path completely is
    // refused.
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
        *error = "RFCOMM socket path empty or too long";
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0 ||
        ::connect(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "cannot connect to " + socketPath + ": " + std::strerror(errno);
        close();
        return false;
    }
    mClient.reset(new PhoneRfcommClient(mFd, mConnectStatus));
    mClient->start();
    return true;
}

bool RfcommPhoneLeg::waitForSetup(int timeoutMs, std::string* host, uint16_t* port,
                                  std::string* error, int setup) {
    if (!mClient) {
        *error = "not connected";
        return false;
    }
    if (!mClient->waitDone(timeoutMs, setup)) {
        *error = "wireless setup " + std::to_string(setup) + " did not reach the connect status";
        return false;
    }
    const RfcommSetupResult r = mClient->result();
    if (r.port <= 0 || r.port > 65535) {
        *error = "the start request announced port " + std::to_string(r.port);
        return false;
    }
    *host = tcpHost(r.ip);
    *port = static_cast<uint16_t>(r.port);
    return true;
}

RfcommSetupResult RfcommPhoneLeg::result() const {
    return mClient ? mClient->result() : mLast;
}

void RfcommPhoneLeg::close() {
    if (mClient) {
        // stop() joins the reading thread, so it must come before the result is copied and before
        // the descriptor it polls is closed.
        mClient->stop();
        mLast = mClient->result();
    }
    mClient.reset();
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

std::string RfcommPhoneLeg::tcpHost(const std::string& announced) {
    return announced.empty() ? "127.0.0.1" : announced;
}

}  // namespace testphone

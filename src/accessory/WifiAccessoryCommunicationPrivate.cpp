#include "WifiAccessoryCommunicationPrivate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "LocalSocket.h"
#include "NetInterface.h"
#include "VeskLog.h"
#include "WifiAccessoryCommunication.h"

namespace libmiravo {

namespace {

constexpr int kBacklog = 5;
constexpr int kPassMs = 1000;        // Longest wait of one accept-loop pass.
constexpr int kRetryMs = 1000;       // Pause before preparing a failed server again.
constexpr int kAcceptPauseMs = 100;  // Pause after a failed accept.

std::string errorText(int error) {
    return std::strerror(error);
}

// The peer has not closed or reset the connection.
bool isOpen(const AccessorySocket& socket) {
    pollfd entry{socket.fd(), POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 0;
}

}  // namespace

WifiAccessoryCommunicationPrivate::WifiAccessoryCommunicationPrivate() {
    setName("mv-accept");
}

// The accept thread has to be joined here, while the members that run() uses still exist: they are
// destroyed before the Thread base class.
WifiAccessoryCommunicationPrivate::~WifiAccessoryCommunicationPrivate() {
    stop();
    stopServer();
}

WifiAccessoryCommunicationPrivate::PhoneChange WifiAccessoryCommunicationPrivate::change(
    const PhoneEvent<AccessorySocket>& event) {
    PhoneChange step = phoneStep(mPhones, event);
    mPhones = std::move(step.state);
    mChanged.notify_all();
    return step;
}

void WifiAccessoryCommunicationPrivate::logNotes(const PhoneChange& step) {
    // Anyone who reaches the port can repeat these (an accept at a time): limited, per kind.
    static VeskUtil::LogSite sites[kPhoneNoteKinds];
    for (const PhoneNote& note : step.notes) {
        veskLogLimited(&sites[static_cast<size_t>(note.kind)], phoneNoteFormat(note.kind), note.fd,
                       note.otherFd);
    }
}

void WifiAccessoryCommunicationPrivate::expectPhone() {
    PhoneChange step;
    {
        std::lock_guard<std::mutex> hold(mLock);
        const bool keptOpen = mPhones.kept && isOpen(*mPhones.kept);
        step = change(PhoneEvent<AccessorySocket>::expect(keptOpen));
    }
    if (step.shutDown) step.shutDown->shutdown();
    logNotes(step);
}

bool WifiAccessoryCommunicationPrivate::init(ILinuxAccessoryTransport* transport,
                                             MiravoSettings* settings) {
    mBtComm.setTransport(transport);
    bool expected = false;
    {
        std::lock_guard<std::mutex> hold(mLock);
        expected = mPhones.initPending;
    }
    if (!expected) expectPhone();
    PhoneChange step;
    {
        std::lock_guard<std::mutex> hold(mLock);
        step = change(PhoneEvent<AccessorySocket>::init());
    }
    // The server first: the phone is told the port it really listens on.
    startServer(settings->mAccessoryPort);
    initWifiInfo(settings);
    if (step.servesKept) {
        logNotes(step);
        return true;
    }
    if (transport == nullptr) {
        if (!mNoStreamLogged) {
            veskLog("No RFCOMM stream registered: the wireless setup does not run");
        }
        mNoStreamLogged = true;
        return true;
    }
    return mBtComm.start();
}

void WifiAccessoryCommunicationPrivate::setWifiInfoReload(
    std::function<void(MiravoSettings*)> reload) {
    std::lock_guard<std::mutex> hold(mLock);
    mReloadWifiInfo = std::move(reload);
}

void WifiAccessoryCommunicationPrivate::initWifiInfo(MiravoSettings* settings) {
    std::function<void(MiravoSettings*)> reload;
    {
        std::lock_guard<std::mutex> hold(mLock);
        reload = mReloadWifiInfo;
    }
    if (reload) reload(settings);
    const std::string ip = interfaceIpv4Address(settings->mWifiInterface);
    const int port = boundPort() != 0 ? boundPort() : mPort;
    veskLog("wlan init, bssid %s, ip %s, ssid %s, port %d",
            VeskUtil::EscapeForLog(settings->mBssid).c_str(), ip.c_str(),
            VeskUtil::EscapeForLog(settings->mSsid).c_str(), port);
    mBtComm.setWlanInfo(port, ip, settings->mBssid, settings->mSsid, settings->mPassphrase);
    mBtComm.setVersionRequest(*settings);
}

void WifiAccessoryCommunicationPrivate::stop() {
    PhoneChange step;
    {
        std::lock_guard<std::mutex> hold(mLock);
        step = change(PhoneEvent<AccessorySocket>::stop());
    }
    if (step.shutDown) step.shutDown->shutdown();
    mBtComm.stop();
}

// Starts just the Bluetooth setup again, with the values last given to it; the server and a
// connected client are not touched.
void WifiAccessoryCommunicationPrivate::restart() {
    mBtComm.start();
}

bool WifiAccessoryCommunicationPrivate::isRunning() {
    std::lock_guard<std::mutex> hold(mLock);
    return mPhones.phone != nullptr;
}

bool WifiAccessoryCommunicationPrivate::waitConnectionReady() {
    std::unique_lock<std::mutex> hold(mLock);
    mChanged.wait(hold, [this] { return phoneWaitEnds(mPhones); });
    return mPhones.phone != nullptr;
}

std::shared_ptr<AccessorySocket> WifiAccessoryCommunicationPrivate::client() {
    std::lock_guard<std::mutex> hold(mLock);
    return mPhones.phone;
}

std::shared_ptr<AccessorySocket> WifiAccessoryCommunicationPrivate::nextPhone() {
    std::lock_guard<std::mutex> hold(mLock);
    return mPhones.kept;
}

void WifiAccessoryCommunicationPrivate::dropNextPhone(
    const std::shared_ptr<AccessorySocket>& expected) {
    PhoneChange step;
    {
        std::lock_guard<std::mutex> hold(mLock);
        step = change(PhoneEvent<AccessorySocket>::keptHangUp(expected));
    }
    logNotes(step);
}

void WifiAccessoryCommunicationPrivate::dropClient(
    const std::shared_ptr<AccessorySocket>& expected) {
    PhoneChange step;
    {
        std::lock_guard<std::mutex> hold(mLock);
        step = change(PhoneEvent<AccessorySocket>::hangUp(expected));
    }
    if (step.shutDown) step.shutDown->shutdown();
}

bool WifiAccessoryCommunicationPrivate::readBytes(uint8_t* buffer, int length, int* bytesRead,
                                                  int timeoutMs) {
    *bytesRead = 0;
    const std::shared_ptr<AccessorySocket> socket = client();
    if (!socket) {
        veskLog("Wifi Acc socket fd is invalid!");
        return false;
    }
    if (buffer == nullptr || length <= 0) return true;
    pollfd entry{socket->fd(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutMs > 0 ? timeoutMs : -1);
    if (ready < 0) {
        const int error = errno;
        if (error == EINTR) {
            veskLog("mv wifi select EINTR");
            return true;
        }
        veskLog("Wifi Acc select error %d, %d, %s", ready, error, errorText(error).c_str());
        dropClient(socket);
        return false;
    }
    if (ready == 0) return true;
    if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return false;

    const ssize_t n = ::read(socket->fd(), buffer, static_cast<size_t>(length));
    if (n > 0) {
        *bytesRead = static_cast<int>(n);
        return true;
    }
    if (n == 0) {
        veskLog("mv read ret = %d, because %s", 0,
                socket->wasShutDown() ? "the library shut the connection down (stop or a new phone)"
                                      : "the peer closed the connection");
        dropClient(socket);
        return false;
    }
    const int error = errno;
    if (error == EINTR) {
        veskLog("mv wifi read EINTR");
        return true;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
        veskLog("mv wifi read EAGAIN or EWOULDBLOCK");
        return true;
    }
    veskLog("mv read ret = %d, because %s", static_cast<int>(n), errorText(error).c_str());
    dropClient(socket);
    return false;
}

// Succeeds when the whole buffer went out in one send. A partial send counts as failure and leaves
// its size in bytesWritten, and a failed send leaves -1 there; with no client the count is not
// written at all. The client stays installed after a failure.
bool WifiAccessoryCommunicationPrivate::writeBytes(const uint8_t* buffer, int length,
                                                   int* bytesWritten, int timeoutMs) {
    (void)timeoutMs;
    const std::shared_ptr<AccessorySocket> socket = client();
    if (!socket) return false;
    if (length <= 0) {
        *bytesWritten = 0;
        return length == 0;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(socket->fd(), buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n == length) {
        *bytesWritten = length;
        return true;
    }
    const int error = errno;
    veskLog("write ret=%d because %s", static_cast<int>(n),
            n < 0 ? errorText(error).c_str() : "only part was written");
    *bytesWritten = static_cast<int>(n);
    return false;
}

void WifiAccessoryCommunicationPrivate::shutdownWrites() {
    const std::shared_ptr<AccessorySocket> socket = client();
    if (socket) socket->shutdownWrites();
}

// Can be called again after a failure: whatever is already open is kept, so a retry resumes with
// the missing part.
bool WifiAccessoryCommunicationPrivate::initServer(std::string* error) {
    if (mServerQuitFd.load() < 0) {
        const int quit = openLocalSocket();
        if (quit < 0) {
            *error = "open server local socket err, " + errorText(errno);
            return false;
        }
        mServerQuitFd.store(quit);
    }
    if (mServerFd.load() >= 0) return true;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = "mv create server socket failed, " + errorText(errno);
        return false;
    }
    const int on = 1;
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
    // Failure is just logged, since the bind may succeed anyway.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        veskLog("server setsockopt reuseraddr error, %s", errorText(errno).c_str());
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(mPort));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "mv bind server failed, " + errorText(errno);
        ::close(fd);
        return false;
    }
    if (::listen(fd, kBacklog) != 0) {
        *error = "mv listen server failed, " + errorText(errno);
        ::close(fd);
        return false;
    }
    // Asks the kernel for the actual port, which differs from mPort when that is 0.
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
        mBoundPort.store(ntohs(bound.sin_port));
    }
    // Stored last, so a descriptor in mServerFd is one that is already bound and listening; run()
    // relies on this when it polls it.
    mServerFd.store(fd);
    return true;
}

void WifiAccessoryCommunicationPrivate::closeListeningSocket() {
    // The exchange lets one caller take the descriptor, so the call in stopServer after the one at
    // the end of run() finds -1 and closes nothing twice.
    const int fd = mServerFd.exchange(-1);
    if (fd >= 0) ::close(fd);
    mBoundPort.store(0);
}

void WifiAccessoryCommunicationPrivate::startServer(int port) {
    std::lock_guard<std::mutex> serialise(mServerLock);
    if (Thread::isRunning()) return;
    mPort = port;
    mServerError.clear();
    prepareServer();
    if (mServerQuitFd.load() < 0) return;  // Nothing could stop the loop.
    {
        std::lock_guard<std::mutex> hold(mLock);
        change(PhoneEvent<AccessorySocket>::acceptLoop(true));
    }
    if (!Thread::start()) {
        veskLog("mv accept thread did not start");
        std::lock_guard<std::mutex> hold(mLock);
        change(PhoneEvent<AccessorySocket>::acceptLoop(false));
    }
}

// The order is fixed: wake the loop, join it, then close the descriptors it was polling. Closing
// first could let another open reuse the number while the thread still polls it.
void WifiAccessoryCommunicationPrivate::stopServer() {
    std::lock_guard<std::mutex> serialise(mServerLock);
    const int quit = mServerQuitFd.load();
    if (Thread::isRunning() && quit >= 0) {
        const char command = 'q';
        sendLocalMsg(quit, &command, 1);
    }
    join();
    closeListeningSocket();
    closeLocalSocket(mServerQuitFd.exchange(-1));
}

// Polls without reading, so the quit byte stays queued and later polls see it too.
bool WifiAccessoryCommunicationPrivate::waitForQuit(int quitFd, int timeoutMs) {
    pollfd entry{quitFd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    return ready > 0 && (entry.revents & POLLIN) != 0;
}

void WifiAccessoryCommunicationPrivate::acceptClient(int serverFd) {
    const int fd = ::accept4(serverFd, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    VESK_LOG_REPEATABLE("mv wifi accept client connection, socket fd = %d", fd);
    if (fd < 0) {
        veskLog("mv server socket accept err, %d %s", error, errorText(error).c_str());
        waitForQuit(mServerQuitFd.load(), kAcceptPauseMs);
        return;
    }
    // Small records (handshake, acknowledgements, input) go out at once, not behind an
    // unacknowledged video acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    PhoneChange step;
    {
        std::lock_guard<std::mutex> hold(mLock);
        step = change(PhoneEvent<AccessorySocket>::accept(std::make_shared<AccessorySocket>(fd)));
        // The phone again: the old connection is shut down before the new one shows as kept.
        if (step.shutDown) step.shutDown->shutdown();
    }
    logNotes(step);
    if (step.refused) step.refused->shutdown();
}

bool WifiAccessoryCommunicationPrivate::prepareServer() {
    std::string error;
    if (initServer(&error)) {
        mServerError.clear();
        return true;
    }
    // A port that stays taken is logged once, not on every retry; a different error is logged
    // again. startServer clears the stored text, so a new start reports its first failure afresh.
    if (error != mServerError) {
        veskLog("%s; trying again every second", error.c_str());
        mServerError = error;
    }
    return false;
}

void WifiAccessoryCommunicationPrivate::run() {
    for (;;) {
        const int quit = mServerQuitFd.load();
        const int server = mServerFd.load();
        if (quit < 0) break;
        if (server < 0) {
            if (prepareServer()) continue;
            if (waitForQuit(quit, kRetryMs)) {
                veskTrace("mServerQuitFd receive quit cmd!");
                break;
            }
            continue;
        }
        // A phone kept for the next run is watched for its end (its copy keeps it open).
        const std::shared_ptr<AccessorySocket> next = nextPhone();
        pollfd entries[3] = {
            {server, POLLIN, 0}, {quit, POLLIN, 0}, {next ? next->fd() : -1, POLLRDHUP, 0}};
        const int ready = ::poll(entries, 3, kPassMs);
        if (ready == 0) continue;
        if (ready < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            veskLog("mv server select err, %d, %s", error, errorText(error).c_str());
            break;
        }
        if (entries[1].revents != 0) {
            veskTrace("mServerQuitFd receive quit cmd!");
            break;
        }
        if (entries[2].revents != 0) dropNextPhone(next);
        if (entries[0].revents != 0) acceptClient(server);
    }
    // The wake-up socket stays for stopServer, which may be sending on it now.
    closeListeningSocket();
    std::lock_guard<std::mutex> hold(mLock);
    change(PhoneEvent<AccessorySocket>::acceptLoop(false));
}

}  // namespace libmiravo

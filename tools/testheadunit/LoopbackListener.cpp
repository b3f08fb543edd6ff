/*
 * Opens an IPv4 TCP socket bound to the loopback address and waits a limited time for a peer.
 * listen() must succeed before acceptOne(); failures leave a text in the caller's error string,
 * which must not be null. The accepted descriptor belongs to the caller, while the listening one
 * is closed by close() or the destructor.
 */
#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

bool LoopbackListener::listen(uint16_t port, std::string* error) {
    // Listening again replaces the earlier socket instead of leaking it.
    close();
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) {
        *error = errnoText("socket");
        return false;
    }
    const int one = 1;
    ::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(mFd, 1) != 0) {
        *error = errnoText("bind/listen");
        // The error text is built before this call, since closing may overwrite errno.
        close();
        return false;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len);
    // For port 0 the kernel chose the number during bind, so it is read back here.
    mPort = ntohs(addr.sin_port);
    return true;
}

int LoopbackListener::acceptOne(int timeoutMs, std::string* error) {
    if (mFd < 0) {
        *error = "not listening";
        return -1;
    }
    pollfd p{mFd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        *error = n == 0 ? "no phone connected in time" : errnoText("poll");
        return -1;
    }
    const int fd = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        *error = errnoText("accept");
        return -1;
    }
    // With TCP_NODELAY small writes go out at once instead of being held back to be merged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

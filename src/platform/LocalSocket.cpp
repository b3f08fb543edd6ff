/*
 * Makes a UDP socket on the loopback address that receives what it sends, so a thread waiting on
 * it can be woken.
 */
#include "LocalSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "VeskLog.h"

namespace libmiravo {

namespace {

int makeSelfConnectedSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then writes it into address, which
    // connect needs to point the socket back at itself.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int openLocalSocket() {
    int fd = makeSelfConnectedSocket();
    veskTrace("open local sock = %d", fd);
    return fd;
}

int sendLocalMsg(int fd, const void* data, size_t length) {
    if (fd < 0) return -1;
    ssize_t sent;
    // A signal can interrupt the send before anything went out; it is then repeated.
    do {
        sent = send(fd, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return static_cast<int>(sent);
}

void closeLocalSocket(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace libmiravo

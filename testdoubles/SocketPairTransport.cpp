/*
 * Moves bytes over a connected socket and folds results into one convention: a positive byte
 * count, -2 for nothing moved yet, -1 for a final failure. Reads poll first, so a silent peer
 * cannot hold the reader indefinitely.
 */
#include "SocketPairTransport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "VeskReceiver.h"

constexpr int SocketPairTransport::kReadWaitMs;
// std::min takes its arguments by reference, so before C++17 this constant needs a definition
// outside the class.
constexpr unsigned int SocketPairTransport::kMaxReadChunk;

SocketPairTransport::SocketPairTransport(std::shared_ptr<VeskReceiver> receiver, int fd)
    : Transport(std::move(receiver)), mFd(fd) {}

SocketPairTransport::~SocketPairTransport() {
    if (mFd >= 0) close(mFd);
}

int SocketPairTransport::read(void* buffer, unsigned int length) {
    pollfd p{};
    p.fd = mFd;
    p.events = POLLIN;
    const int ready = poll(&p, 1, kReadWaitMs);
    if (ready == 0) return -2;
    if (ready < 0) return errno == EINTR ? -2 : -1;
    const ssize_t n = recv(mFd, buffer, std::min(length, kMaxReadChunk), 0);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return -1;  // End of stream or a socket error.
}

int SocketPairTransport::write(void* buffer, unsigned int length) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE. Fewer
    // bytes than asked may be sent.
    const ssize_t n = send(mFd, buffer, length, MSG_NOSIGNAL);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return -1;
}

void SocketPairTransport::abortWrites() { shutdown(mFd, SHUT_WR); }

bool SocketPairTransport::makePair(int fds[2]) {
    return socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0;
}

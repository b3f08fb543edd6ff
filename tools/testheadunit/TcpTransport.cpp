/*
 * Moves bytes over one socket in short steps, so a caller gets control back within about 100 ms
 * even when the peer is silent. Both directions poll through waitFor and then make a single
 * non-blocking call. The result is a byte count, -2 when nothing moved and the call may be
 * repeated, or -1 when the link is over.
 */
#include "TcpTransport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

TcpTransport::TcpTransport(std::shared_ptr<VeskReceiver> receiver, int fd)
    : Transport(std::move(receiver)), mFd(fd) {}

namespace {

// 1 ready, 0 not within the wait, -1 failure.
int waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    // A signal during poll counts as a wait that ran out, so it does not end the link.
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    // An error or hang-up on the socket also counts as ready; the recv or send that follows
    // reports it.
    return 1;
}

}  // namespace

int TcpTransport::read(void* buffer, unsigned int length) {
    const int ready = waitFor(mFd, POLLIN, kWaitMs);
    if (ready <= 0) return ready == 0 ? -2 : -1;
    const size_t want = length < kMaxRead ? length : kMaxRead;
    const ssize_t n = ::recv(mFd, buffer, want, MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -2;
    return -1;  // End of stream or a failed connection.
}

int TcpTransport::write(void* buffer, unsigned int length) {
    if (mWritesAborted.load()) return -1;
    const int ready = waitFor(mFd, POLLOUT, kWaitMs);
    if (ready <= 0) return ready == 0 ? -2 : -1;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(mFd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -2;
    return -1;
}

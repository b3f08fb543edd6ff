/*
 * Wraps one TCP connection in calls that wait in poll() for a limited time. connect() resolves the
 * host and keeps the first address that accepts; readSome() and writeAll() then move bytes, and
 * waitPeerClosed() watches for the hang-up without consuming data. They share mFd, which is -1
 * while there is no connection, and each of them checks it or resets it first. The socket is
 * non-blocking, so a call that cannot proceed returns to poll() instead of hanging.
 */
#include "PhoneSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace testphone {

namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Returns what poll() returns: 1 when the descriptor has events, 0 on timeout, -1 on error with
// errno set. A signal restarts the wait with the full timeout.
int pollOne(int fd, short events, int timeoutMs, short* revents) {
    pollfd p{fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    *revents = p.revents;
    return n;
}

}  // namespace

PhoneSocket::~PhoneSocket() { close(); }

void PhoneSocket::close() {
    if (mFd >= 0) ::close(mFd);
    // Makes a second close() harmless; the old number could by then belong to another descriptor.
    mFd = -1;
}

bool PhoneSocket::connect(const std::string& host, uint16_t port, int timeoutMs,
                          std::string* error) {
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *error = std::string("getaddrinfo: ") + gai_strerror(rc);
        return false;
    }
    // Tries the resolved addresses in order. The timeout applies to each one, so two silent
    // addresses at 1000 ms take about 2000 ms. A failed attempt writes *error even if a later one
    // succeeds, so the text counts only when the result is false.
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            *error = errnoText("socket");
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        int ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect normally reports EINPROGRESS. The socket turns writable once the
        // attempt is over, whether it worked or not, so SO_ERROR has to be read for the outcome.
        if (ok != 0 && errno == EINPROGRESS) {
            short revents = 0;
            if (pollOne(fd, POLLOUT, timeoutMs, &revents) == 1) {
                int soError = 0;
                socklen_t len = sizeof(soError);
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
                // Stored in errno so that the shared failure path below reports the real cause,
                // such as a refused connection.
                errno = soError;
                ok = soError == 0 ? 0 : -1;
            } else {
                errno = ETIMEDOUT;
            }
        }
        if (ok == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            mFd = fd;
            break;
        }
        *error = errnoText("connect");
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return mFd >= 0;
}

PhoneSocket::ReadResult PhoneSocket::readSome(std::string* out, int timeoutMs,
                                              std::string* error) {
    if (mFd < 0) return ReadResult::Closed;
    short revents = 0;
    const int n = pollOne(mFd, POLLIN, timeoutMs, &revents);
    if (n < 0) {
        *error = errnoText("poll");
        return ReadResult::Error;
    }
    if (n == 0) return ReadResult::Timeout;
    char chunk[65536];
    const ssize_t got = ::recv(mFd, chunk, sizeof(chunk), 0);
    if (got > 0) {
        out->append(chunk, static_cast<size_t>(got));
        return ReadResult::Data;
    }
    if (got == 0) return ReadResult::Closed;
    // Readiness can vanish between poll() and recv(). Nothing was lost, so the caller may simply
    // read again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadResult::Timeout;
    // A reset by the peer is reported like an orderly end, not as an error.
    if (errno == ECONNRESET) return ReadResult::Closed;
    *error = errnoText("recv");
    return ReadResult::Error;
}

bool PhoneSocket::writeAll(const void* data, size_t length, int timeoutMs, std::string* error) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        if (mFd < 0) {
            *error = "socket closed";
            return false;
        }
        const ssize_t n = ::send(mFd, p, length, MSG_NOSIGNAL);
        // send() may take only part of the data, so the pointer and the remaining length advance
        // by what it accepted. Each later wait gets the full timeout again, which makes it a limit
        // on stalling and not on the whole write.
        if (n > 0) {
            p += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            short revents = 0;
            if (pollOne(mFd, POLLOUT, timeoutMs, &revents) == 0) {
                *error = "write timed out";
                return false;
            }
            continue;
        }
        *error = errnoText("send");
        return false;
    }
    return true;
}

bool PhoneSocket::waitPeerClosed(int timeoutMs) {
    if (mFd < 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // A timeout of 0 ends here, before any poll().
        if (left <= 0) return false;
        short revents = 0;
        // Unread data keeps POLLIN set, so only the hang-up bits tell.
        const int n = pollOne(mFd, POLLRDHUP, static_cast<int>(left > 100 ? 100 : left), &revents);
        if (n < 0) return true;
        // POLLHUP and POLLERR are reported by poll() even though only POLLRDHUP was requested.
        if (revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    }
}

}  // namespace testphone

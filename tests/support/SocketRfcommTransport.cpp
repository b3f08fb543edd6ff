/*
 * Carries the transport's reads and writes over a socket the caller owns. open() and close() just
 * flip an atomic flag that read() checks on entry, so another thread can stop a reading loop.
 */
#include "SocketRfcommTransport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

bool sendAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the test process.
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int SocketRfcommTransport::open() {
    mClosed = false;
    return 0;
}

int SocketRfcommTransport::close() {
    mClosed = true;
    return 0;
}

int SocketRfcommTransport::read(uint8_t* buffer, int capacity, int) {
    if (mClosed) return -1;
    pollfd wait{mFd, POLLIN, 0};
    int ready = poll(&wait, 1, 100);
    // 0 means nothing yet, so the caller comes back and sees a close() within about 100 ms.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    if (ready < 0) return -1;
    ssize_t n = recv(mFd, buffer, static_cast<size_t>(capacity), 0);
    if (n < 0 && errno == EINTR) return 0;
    // recv gives 0 when the peer has closed; that becomes -1, as 0 already means a quiet line.
    return n > 0 ? static_cast<int>(n) : -1;
}

int SocketRfcommTransport::write(const uint8_t* data, int length, int) {
    size_t total = static_cast<size_t>(length);
    // In split mode 9 bytes go out as 4 and then 5.
    size_t first = mSplitWrites ? total / 2 : total;
    if (!sendAll(mFd, data, first)) return -1;
    if (first < total) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!sendAll(mFd, data + first, total - first)) return -1;
    }
    return length;
}

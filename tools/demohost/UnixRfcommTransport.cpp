/*
 * Carries the demo host's byte stream over whichever phone socket setClient installed last. read
 * and write each take a private duplicate of the descriptor under mLock and then wait without that
 * lock, so a phone can be swapped while they run. The generation handed out with the duplicate
 * ties a later dropClient to that same phone. open and close only flip a flag that read tests;
 * they leave the socket alone.
 */
#include "UnixRfcommTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace demohost {

UnixRfcommTransport::~UnixRfcommTransport() {
    setClient(-1);
}

void UnixRfcommTransport::setClient(int fd) {
    int old;
    {
        std::lock_guard<std::mutex> hold(mLock);
        old = mFd;
        mFd = fd;
        ++mGeneration;
    }
    // A read or write in progress works on its own duplicate; shutting the phone down ends it.
    if (old >= 0) {
        ::shutdown(old, SHUT_RDWR);
        ::close(old);
    }
}

bool UnixRfcommTransport::hasClient() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mFd >= 0;
}

bool UnixRfcommTransport::connected() const {
    std::lock_guard<std::mutex> hold(mLock);
    if (mFd < 0) return false;
    pollfd hangup{mFd, POLLRDHUP, 0};
    if (::poll(&hangup, 1, 0) < 0) return true;
    return (hangup.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

int UnixRfcommTransport::current(uint64_t* generation) const {
    std::lock_guard<std::mutex> hold(mLock);
    *generation = mGeneration;
    // A duplicate, so that setClient closing the phone never pulls the descriptor number
    // from under a read or write in progress.
    return mFd >= 0 ? ::fcntl(mFd, F_DUPFD_CLOEXEC, 0) : -1;
}

void UnixRfcommTransport::dropClient(uint64_t generation) {
    int old = -1;
    {
        std::lock_guard<std::mutex> hold(mLock);
        // If a read took generation 4 and setClient has since made it 5, the hang-up belongs to
        // the old phone and the new one stays.
        if (generation != mGeneration) return;
        old = mFd;
        mFd = -1;
    }
    if (old >= 0) ::close(old);
}

int UnixRfcommTransport::open() {
    mClosed.store(false);
    return 0;
}

int UnixRfcommTransport::close() {
    mClosed.store(true);
    return 0;
}

int UnixRfcommTransport::read(uint8_t* buffer, int capacity, int) {
    if (mClosed.load()) return -1;
    if (buffer == nullptr || capacity <= 0) return 0;
    uint64_t generation = 0;
    const int fd = current(&generation);
    // Without a phone the pause stands in for the poll wait, so a caller that loops does not spin.
    if (fd < 0) {
        ::usleep(100 * 1000);
        return 0;
    }
    pollfd wait{fd, POLLIN, 0};
    int result = 0;
    const int ready = ::poll(&wait, 1, 100);
    if (ready > 0) {
        const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(capacity), 0);
        if (n > 0) {
            result = static_cast<int>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            dropClient(generation);  // The phone hung up; wait for the next one.
        }
    }
    ::close(fd);
    return result;
}

int UnixRfcommTransport::write(const uint8_t* data, int length, int) {
    if (data == nullptr || length < 0) return -1;
    std::lock_guard<std::mutex> one(mWriteLock);
    uint64_t generation = 0;
    const int fd = current(&generation);
    if (fd < 0) return -1;
    size_t done = 0;
    const size_t total = static_cast<size_t>(length);
    while (done < total) {
        // MSG_NOSIGNAL turns a vanished phone into an error return, not a SIGPIPE that would by
        // default end the process.
        const ssize_t n = ::send(fd, data + done, total - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // -1 can follow a partly sent frame; the phone is left for read to drop.
    return done == total ? length : -1;
}

}  // namespace demohost

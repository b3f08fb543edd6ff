#include "TouchEventThread.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "LocalSocket.h"
#include "VeskLog.h"

namespace libmiravo {

namespace {

constexpr uint16_t kEvKey = EV_KEY;
constexpr uint16_t kEvAbs = EV_ABS;
constexpr int kWaitMs = 1000;  // Only to look at the quit flag again.

}  // namespace

// For example, key 1 clears the position and reports nothing, x 100 still lacks y, and y 200
// reports down at (100, 200). Then x 110 reports a move to (110, 200), and key 0 reports up at
// that same point.
bool TouchEventReducer::apply(uint16_t type, uint16_t code, int32_t value, TouchReport* out) {
    if (type == kEvAbs && (code == ABS_MT_POSITION_X || code == ABS_X)) {
        mX = value;
    } else if (type == kEvAbs && (code == ABS_MT_POSITION_Y || code == ABS_Y)) {
        mY = value;
    } else if (type == kEvKey) {
        // A press already reported must not get past here, or it would clear the coordinates in
        // the middle of a touch.
        if (value == mReportedKey) return false;
        mKey = value;
        // A press waits for fresh coordinates.
        if (value != 0) mX = mY = -1;
    } else {
        return false;
    }
    if (mX == -1 || mY == -1 || mKey == -1) return false;
    // A panel may send the same position as both ABS_X and ABS_MT_POSITION_X; the second one
    // changes nothing and gives no report.
    if (mX == mReportedX && mY == mReportedY && mKey == mReportedKey) return false;
    out->x = static_cast<unsigned int>(mX);
    out->y = static_cast<unsigned int>(mY);
    out->action = mKey == 0 ? TouchUp : (mKey == mReportedKey ? TouchMove : TouchDown);
    mReportedX = mX;
    mReportedY = mY;
    mReportedKey = mKey;
    return true;
}

TouchEventThread::TouchEventThread(Handler handler) : mHandler(std::move(handler)) {
    setName("mv-touch");
}

TouchEventThread::~TouchEventThread() {
    // The reader uses the members of this object, so it must be joined before they are destroyed.
    stop();
}

void TouchEventThread::start(bool enabled, const std::string& device) {
    if (!enabled) return;
    std::lock_guard<std::mutex> hold(mControl);
    if (isRunning()) return;
    // A run that ended by itself leaves its wake-up socket; close it before the next.
    join();
    closeLocalSocket(mWakeFd.exchange(-1));
    // An earlier stop() leaves the flag set; the new reader would leave its loop at once if it
    // were not cleared first.
    mQuit.store(false);
    mDevice = device;
    // Stored before the thread starts, because run() reads the descriptor just once.
    mWakeFd.store(openLocalSocket());
    if (!Thread::start()) {
        veskLog("MV touch event thread did not start");
        closeLocalSocket(mWakeFd.exchange(-1));
    }
}

void TouchEventThread::stop() {
    std::lock_guard<std::mutex> hold(mControl);
    const int wake = mWakeFd.load();
    // A reader that ended by itself still has its socket, so it passes this check and is joined
    // and cleaned up below.
    if (wake < 0 && !isRunning()) return;
    // Set before the message is sent, so the loop also ends through its timeout if the message
    // does not arrive.
    mQuit.store(true);
    if (isRunning()) {
        const char quit = 'q';
        sendLocalMsg(wake, &quit, 1);
    }
    join();
    closeLocalSocket(mWakeFd.exchange(-1));
}

void TouchEventThread::consume(TouchEventReducer* reducer, const uint8_t* bytes, size_t length) {
    for (size_t at = 0; at + sizeof(input_event) <= length; at += sizeof(input_event)) {
        input_event event;
        // Copied because the byte buffer need not be aligned for an input_event.
        std::memcpy(&event, bytes + at, sizeof(event));
        TouchReport report;
        if (reducer->apply(event.type, event.code, event.value, &report) && mHandler) {
            mHandler(report);
        }
    }
}

void TouchEventThread::run() {
    // start() wrote mDevice before this thread began and writes it again only after a join;
    // taking mControl here would deadlock with a stop() that joins under it.
    const std::string device = mDevice;
    const int wake = mWakeFd.load();
    const int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) veskLog("open input event dev error, %s", std::strerror(errno));
    veskLog("MV touch event runloop start");

    TouchEventReducer reducer;
    uint8_t buffer[sizeof(input_event) * 16];
    size_t pending = 0;  // Bytes of a partial event at the start of buffer.
    while (fd >= 0 && !mQuit.load()) {
        // poll, not select: a host with many open files gives descriptors past FD_SETSIZE.
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(entries, wake >= 0 ? 2 : 1, kWaitMs);
        if (ready <= 0) continue;  // Timeout or interrupted: look at the quit flag again.
        if (wake >= 0 && entries[1].revents != 0) break;
        if (entries[0].revents == 0) continue;

        const ssize_t n = ::read(fd, buffer + pending, sizeof(buffer) - pending);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0) {
            veskLog("MV touch event read error, %s", std::strerror(errno));
            break;
        }
        if (n == 0) {
            veskLog("MV touch event device closed");
            break;
        }
        const size_t total = pending + static_cast<size_t>(n);
        consume(&reducer, buffer, total);
        pending = total % sizeof(input_event);
        std::memmove(buffer, buffer + total - pending, pending);
    }
    veskLog("MV touch event runloop end");
    if (fd >= 0) ::close(fd);
}

}  // namespace libmiravo

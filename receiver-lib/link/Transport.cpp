/*
 * Moves frames between a byte connection and VeskReceiver with two threads: the reader assembles
 * header and payload and queues them, the writer fetches encoded frames and sends them. Both are
 * steered by one phase that only moves forward, from running through draining and stopping to
 * forced. Either thread starts the immediate stop when its side fails, which also ends the other.
 * The owner calls start, later a stop request if needed, and then waitForExit, which enforces the
 * deadline and joins the threads.
 */
#include "Transport.h"

#include <cstdint>
#include <cstring>

#include "IChannelManager.h"
#include "IoBuffer.h"
#include "VeskLog.h"
#include "VeskReceiver.h"
#include "protos.pb.h"

namespace {

// How long the writer waits for the stop flag after the manager stopped handing out frames.
constexpr std::chrono::milliseconds kStopPoll{50};

}  // namespace

constexpr std::chrono::milliseconds Transport::kStopDeadline;

Transport::Transport(std::shared_ptr<VeskReceiver> receiver) : mReceiver(std::move(receiver)) {}

Transport::~Transport() = default;

bool Transport::start() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (mReader.joinable() || mWriter.joinable()) return false;
        // Set before the threads exist, because a thread that ends at once already decrements it.
        // Set afterwards, the count would stay too high and waitForExit would not return.
        mThreadsRunning = 2;
    }
    mReader = std::thread(&Transport::runReadThread, this);
    mWriter = std::thread(&Transport::runWriteThread, this);
    return true;
}

void Transport::waitForExit() {
    {
        std::unique_lock<std::mutex> hold(mLock);
        const std::thread::id self = std::this_thread::get_id();
        if (self == mReaderId || self == mWriterId) {
            // It would wait for itself.
            veskLog("waitForExit called on a transport thread; refused");
            return;
        }
        // Without a stop request this waits with no time limit; arming the deadline signals
        // mChanged, which brings the loop round to the timed wait. Once forced, it just waits for
        // the threads to end.
        while (mThreadsRunning > 0) {
            if (mDeadline && mPhase != Phase::Forced) {
                if (std::chrono::steady_clock::now() >= *mDeadline) {
                    // forceStop takes mLock itself, and locking the mutex twice on one thread
                    // would deadlock.
                    hold.unlock();
                    forceStop();
                    hold.lock();
                    continue;
                }
                mChanged.wait_until(hold, *mDeadline);
            } else {
                mChanged.wait(hold);
            }
        }
    }
    if (mReader.joinable()) {
        mReader.join();
        veskLog("Reader thread joined");
    }
    if (mWriter.joinable()) {
        mWriter.join();
        veskLog("Writer thread joined");
    }
}

// Draining does not raise the stop flag, so both threads carry on until the writer finds no
// further frame. The deadline runs from here, so draining gets a second at most before waitForExit
// forces the stop.
void Transport::requestStop() {
    veskLog("Stop is requested");
    {
        std::lock_guard<std::mutex> hold(mLock);
        mGracefulRequested = true;
        advanceLocked(Phase::Draining);
        armDeadlineLocked();
        mChanged.notify_all();
    }
    if (!mReceiver->flushControllerChannelQueue()) {
        veskLog("No controller channel to drain, stopping immediately");
        requestStopThreads();
    }
}

// The phase changes before anything is aborted, so a thread whose read or write is cut short finds
// the flag set and does not start another. Repeated calls, for instance from both threads, keep
// the first deadline.
void Transport::requestStopThreads() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        advanceLocked(Phase::Stopping);
        armDeadlineLocked();
        mChanged.notify_all();
    }
    mReceiver->prepareShutdown();
    abortReads();
    // A framing-error notice left for the writer must not be cut; the deadline
    // bounds that write.
    if (!mReceiver->hasFinalFrame()) abortWrites();
}

void Transport::forceStop() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        advanceLocked(Phase::Forced);
        mChanged.notify_all();
    }
    veskLog("Transport stop deadline passed, cutting the connection");
    mReceiver->prepareShutdown();
    abortReads();
    // Unlike the immediate stop, this does not spare the final frame.
    abortWrites();
}

void Transport::armDeadlineLocked() {
    // Later requests do not extend the time: stops at 0 ms and 600 ms still share the deadline at
    // 1000 ms.
    if (!mDeadline) mDeadline = std::chrono::steady_clock::now() + kStopDeadline;
}

void Transport::advanceLocked(Phase phase) {
    // Relies on the declaration order of Phase. A graceful request that arrives after an immediate
    // one therefore changes nothing here.
    if (phase > mPhase) mPhase = phase;
}

bool Transport::getStopFlag() {
    std::lock_guard<std::mutex> hold(mLock);
    return mPhase >= Phase::Stopping;
}

// Moves the phase without arming the deadline or aborting a blocked read or write, unlike
// requestStopThreads.
void Transport::setStopFlag() {
    std::lock_guard<std::mutex> hold(mLock);
    advanceLocked(Phase::Stopping);
    mChanged.notify_all();
}

bool Transport::getGracefulStopFlag() {
    std::lock_guard<std::mutex> hold(mLock);
    return mGracefulRequested;
}

void Transport::setGracefulStopFlag() {
    std::lock_guard<std::mutex> hold(mLock);
    mGracefulRequested = true;
    advanceLocked(Phase::Draining);
    mChanged.notify_all();
}

// Repeats short reads until the length is complete: 4 bytes may arrive as 1, then -2, then 3. The
// stop flag is checked before each read, and -2 must be handled before the test for negative
// results, which is fatal.
bool Transport::readOrFail(void* buffer, unsigned int length) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    unsigned int remaining = length;
    while (remaining > 0) {
        if (getStopFlag()) return false;
        const int n = read(p, remaining);
        if (n == -2) continue;
        if (n == 0) {
            veskLog("End of stream on read.");
            return false;
        }
        if (n < 0 || static_cast<unsigned int>(n) > remaining) {
            veskLog("Encountered fatal error on read.");
            return false;
        }
        p += n;
        remaining -= static_cast<unsigned int>(n);
    }
    return true;
}

bool Transport::writeOrFail(void* buffer, unsigned int length) {
    return writeAll(buffer, length, true, nullptr);
}

bool Transport::writeAll(void* buffer, unsigned int length, bool honourStop,
                         unsigned int* written) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    unsigned int remaining = length;
    while (remaining > 0) {
        {
            std::lock_guard<std::mutex> hold(mLock);
            // Ordinary frames give up from Stopping on. The final frame is written while already
            // stopping, so only Forced ends it.
            if (mPhase >= (honourStop ? Phase::Stopping : Phase::Forced)) return false;
        }
        const int n = write(p, remaining);
        if (n == -2) continue;
        if (n == 0) {
            veskLog("End of stream on write.");
            return false;
        }
        if (n < 0 || static_cast<unsigned int>(n) > remaining) {
            veskLog("Encountered fatal error on write.");
            return false;
        }
        p += n;
        remaining -= static_cast<unsigned int>(n);
        // Counted after each partial write, so the caller can tell a frame cut in the middle from
        // one that never began.
        if (written != nullptr) *written += static_cast<unsigned int>(n);
    }
    return true;
}

void Transport::runReadThread() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mReaderId = std::this_thread::get_id();
    }
    uint8_t header[4];
    for (;;) {
        if (getStopFlag()) break;
        const bool ok = readOrFail(header, sizeof(header));
        // Tested before `ok`, because a read cut short by a stop also fails and is not a
        // connection error.
        if (getStopFlag()) {
            veskLog("Reader thread shutting down on request.");
            break;
        }
        if (!ok) {
            requestStopThreads();
            break;
        }
        const int more = mReceiver->getAdditionalBytesToRead(header);
        if (more < 1) {
            veskLog("Bad payload length %d. Shutting down due to potential framing error.", more);
            requestStopThreads();
            break;
        }
        // Header and payload share one buffer: with 100 more bytes to read it holds 104, and the
        // payload starts at index 4.
        std::shared_ptr<IoBuffer> buffer =
            mReceiver->allocateBuffer(static_cast<unsigned int>(more) + sizeof(header));
        memcpy(buffer->begin(), header, sizeof(header));
        if (!readOrFail(buffer->begin() + sizeof(header), static_cast<unsigned int>(more))) {
            requestStopThreads();
            break;
        }
        const int status = mReceiver->queueIncoming(buffer);
        // Other status values do not end the connection; the loop goes on with the next header.
        if (status == vesk::STATUS_FRAMING_ERROR || status == STATUS_FLOOD_ERROR) {
            requestStopThreads();
            break;
        }
    }
    veskLog("Reader thread exiting.");
    threadEnded();
}

void Transport::runWriteThread() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mWriterId = std::this_thread::get_id();
    }
    IoBuffer buffer;       // Reused for every frame.
    bool intact = true;    // No frame was cut part-way: the stream can take the final frame.
    for (;;) {
        if (getStopFlag()) break;
        if (!mReceiver->getEncodedFrame(&buffer)) {
            if (getGracefulStopFlag()) {
                veskLog("Graceful exit from writer thread.");
                requestStopThreads();
                break;
            }
            // The manager has stopped; the stop flag follows within moments.
            std::unique_lock<std::mutex> hold(mLock);
            // Waiting keeps this loop from spinning while no frame is handed out. A phase change
            // ends the wait early.
            mChanged.wait_for(hold, kStopPoll, [this] { return mPhase != Phase::Running; });
            continue;
        }
        // The loop head then ends the thread. The frame is dropped before its first byte, so
        // intact stays true.
        if (getStopFlag()) continue;
        unsigned int written = 0;
        if (!writeAll(buffer.begin(), buffer.size(), true, &written)) {
            // With 0 bytes written the stream still stands at a frame border. After 37 of 200 the
            // peer would take the final frame for the missing rest, so it is withheld.
            intact = written == 0;
            requestStopThreads();
            break;
        }
    }
    // The framing-error notice goes out even though the link is stopping.
    if (intact && mReceiver->takeFinalFrame(&buffer)) {
        writeAll(buffer.begin(), buffer.size(), false, nullptr);
    }
    veskLog("Writer thread exiting.");
    threadEnded();
}

// Last step of both threads. It wakes waitForExit, which joins once the count is 0.
void Transport::threadEnded() {
    std::lock_guard<std::mutex> hold(mLock);
    --mThreadsRunning;
    mChanged.notify_all();
}

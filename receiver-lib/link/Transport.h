#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class IoBuffer;
class VeskReceiver;

// Abstract byte transport of one connection, owning its reader and writer
// threads. read/write return the bytes moved, -2 when nothing moved yet (call
// again) or -1 on a fatal error of the connection; 0 is taken as the end of the
// stream.
class Transport {
public:
    explicit Transport(std::shared_ptr<VeskReceiver> receiver);
    // Both threads must have been joined (waitForExit).
    virtual ~Transport();

    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Cuts a pending read short after a stop was requested.
    virtual void abortReads() = 0;
    // Must not block for long when nothing arrives: a stop is seen between reads.
    virtual int read(void* buffer, unsigned int length) = 0;
    virtual int write(void* buffer, unsigned int length) = 0;
    // Cuts a write blocked in the transport; called by the immediate stop.
    virtual void abortWrites() {}

    // Starts the reader, then the writer thread.
    bool start();
    // Returns once both threads have ended. A stop that has not ended the threads
    // within kStopDeadline is forced: the immediate stop runs and writes are cut.
    // Refused (logged) on one of the two threads, which would wait for itself.
    void waitForExit();
    // Graceful stop: everything queued on channel 0 is still written.
    void requestStop();
    // Immediate stop; called by the threads themselves.
    void requestStopThreads();

    bool getStopFlag();
    void setStopFlag();
    bool getGracefulStopFlag();
    void setGracefulStopFlag();

    static constexpr std::chrono::milliseconds kStopDeadline{1000};

protected:
    bool readOrFail(void* buffer, unsigned int length);
    bool writeOrFail(void* buffer, unsigned int length);

private:
    // Writes all bytes, counting them in `written` when given; gives up on the stop
    // flag, or only on a forced stop when writing the final frame.
    bool writeAll(void* buffer, unsigned int length, bool honourStop, unsigned int* written);
    void runReadThread();
    void runWriteThread();
    // Sets the stop deadline on the first stop request; caller holds mLock.
    void armDeadlineLocked();
    // Deadline passed: immediate stop with writes cut unconditionally.
    void forceStop();
    void threadEnded();

    // How far the stop of the connection has gone; it only moves forward.
    enum class Phase {
        Running,   // No stop requested.
        Draining,  // Graceful stop: the writer goes on up to channel 0's end marker.
        Stopping,  // Immediate stop: both threads end when they see it.
        Forced,    // The stop deadline passed: writes are cut, the final frame's too.
    };
    // Moves to `phase` unless the stop has gone further; caller holds mLock.
    void advanceLocked(Phase phase);

    std::shared_ptr<VeskReceiver> mReceiver;  // Shared; the receiver whose frames this carries.
    std::thread mReader;                      // Runs runReadThread.
    std::thread mWriter;                      // Runs runWriteThread.
    std::mutex mLock;                         // Guards everything below.
    std::condition_variable mChanged;         // Signalled on stop requests and thread ends.
    Phase mPhase = Phase::Running;
    // A graceful stop was requested. Kept when an immediate stop follows: the writer that
    // then finds no further frame still ends as a graceful exit.
    bool mGracefulRequested = false;
    int mThreadsRunning = 0;                                         // Started and not yet ended.
    std::optional<std::chrono::steady_clock::time_point> mDeadline;  // When a stop is forced.
    std::thread::id mReaderId;                        // Set by the reader thread itself.
    std::thread::id mWriterId;                        // Set by the writer thread itself.
};

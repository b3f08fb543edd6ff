#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "AudioSource.h"
#include "EndpointAdapter.h"
#include "Semaphore.h"
#include "StreamRecords.h"
#include "Thread.h"

namespace libmiravo {

class AudioSourceCallbacks;
class IMicrophoneListener;
class LinuxAudioSource;

// Reads the host's microphone while it is open and sends each block, one per credit.
class MicrophoneReaderThread : public Thread {
public:
    explicit MicrophoneReaderThread(LinuxAudioSource* owner) : mOwner(owner) {}
    ~MicrophoneReaderThread() override { join(); }

    // CLOCK_MONOTONIC in microseconds.
    static uint64_t getTimestamp();

protected:
    void run() override;

private:
    LinuxAudioSource* const mOwner;  // Not owned.
};

// Runs the release command after each close, one run at a time, until the adapter ends.
class MicrophoneReleaseThread : public Thread {
public:
    explicit MicrophoneReleaseThread(LinuxAudioSource* owner) : mOwner(owner) {}
    ~MicrophoneReleaseThread() override { join(); }

protected:
    void run() override;

private:
    LinuxAudioSource* const mOwner;  // Not owned.
};

// The head unit's microphone for the phone: on the phone's open request opens the host's
// microphone and starts the reader, which runs the configured preparation command and then
// sends 320-byte blocks (10 ms of 16 kHz 16-bit mono), never more unacknowledged than the
// phone allowed; on the close request stops, closes the host's microphone and runs the
// release command.
//
// The commands are split into program and arguments and run without a shell, for at most
// kCommandTimeoutMs each; nothing from the phone or the host goes into them. A preparation
// command still running at the close (or shutdown) is killed, a release command still running
// at shutdown too. The release command runs after the last block of its opening; the next
// opening's reader waits for it before its preparation command and first block. Closes that
// come while a release command runs ask for one more run after it, not one each.
//
// Threads: requests and acknowledgements on the link's reader thread; the preparation
// command and the blocks on the microphone reader thread ("mv-mic"); the release command on
// the release thread ("mv-mic-release", started at the first close that needs it, ended by
// shutdown); init and shutdown on the run-loop thread.
class LinuxAudioSource : public EndpointAdapter<AudioSource, AudioSourceCallbacks> {
public:
    static constexpr unsigned int kBlockBytes = 320;
    static constexpr int kMaxCredits = 32;                 // Most blocks in flight.
    static constexpr unsigned int kEmptyReadPauseMs = 10;  // After a read that gave nothing.
    static constexpr unsigned int kCommandTimeoutMs = 5000;

    // `micInitCmd`, `micUninitCmd`: the configured commands; empty for none.
    LinuxAudioSource(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId,
                     IMicrophoneListener* listener, std::string micInitCmd,
                     std::string micUninitCmd);
    ~LinuxAudioSource() override;

    bool init() override;
    // Ends an open microphone (without the release command).
    void shutdown() override;
    const char* name() const override { return "microphone"; }

    // The record the listener gets: voice stream, PCM, 16000 Hz, 1 channel, 16 bits.
    const AudioStreamInfo& streamInfo() const { return mInfo; }

private:
    friend class AudioSourceCallbacks;
    friend class MicrophoneReaderThread;
    friend class MicrophoneReleaseThread;

    // Reader thread.
    int onMicrophoneRequest(bool open, int credits);
    void onAck(int session, unsigned int count);
    // Microphone reader thread.
    void readLoop();
    // Ends the reader thread; true when one was running.
    bool stopReader();
    // Reader thread: asks for a run of the release command.
    void requestRelease();
    // Microphone reader thread: waits until no release command is due or running; false
    // when the microphone was closed meanwhile.
    bool awaitRelease();
    // Release thread.
    void releaseLoop();
    // Kills a running release command, drops one not started and ends the release thread.
    void stopReleaser();

    const int mSession = 0;                   // Reported to the phone for every opening.
    const std::string mInitCmd;               // Run at every opening; empty for none.
    const std::string mUninitCmd;             // Run at every closing; empty for none.
    std::atomic<bool> mOpen{false};           // Between an open and a close.
    std::unique_ptr<SemCondition> mCredits;   // Blocks that may be sent; only while open.
    std::mutex mFlightLock;                   // Guards mInFlight.
    unsigned int mInFlight = 0;               // Blocks sent and not yet acknowledged.
    AudioStreamInfo mInfo{};                  // Set by init.
    IMicrophoneListener* const mListener;     // Not owned; may be null.
    std::mutex mReleaseLock;                  // Guards the two release flags.
    std::condition_variable mReleaseChanged;  // A release flag, mOpen or mEnding moved.
    bool mReleaseDue = false;                 // Guarded. A close asked for a run.
    bool mReleaseRunning = false;             // Guarded. The command runs.
    std::atomic<bool> mEnding{false};         // Shutdown: no more release runs.
    std::unique_ptr<MicrophoneReleaseThread> mReleaser;  // From the first close needing it.
    std::unique_ptr<MicrophoneReaderThread> mReader;     // Only while open; last: joined first.
};

}  // namespace libmiravo

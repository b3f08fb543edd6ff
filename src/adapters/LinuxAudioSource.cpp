#include "LinuxAudioSource.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "CommandLine.h"
#include "IMicrophoneListener.h"
#include "MonotonicClock.h"
#include "Process.h"

namespace libmiravo {

namespace {

// Runs a configured command line without a shell; its outcome is logged only. `stop` true
// ends it at once; `stoppedAt` names that moment in the log.
void runCommand(const char* what, const std::string& line, unsigned int timeoutMs,
                const std::function<bool()>& stop = nullptr, const char* stoppedAt = "the close") {
    if (line.empty()) return;
    VESK_LOG_REPEATABLE("%s: %s", what, line.c_str());
    std::vector<std::string> argv;
    if (!splitCommandLine(line, &argv) || argv.empty()) {
        VESK_LOG_REPEATABLE("%s: unbalanced quotes or no program, not run", what);
        return;
    }
    const ProgramResult result = runProgram(argv, timeoutMs, stop);
    switch (result.outcome) {
        case ProgramResult::kNotStarted:
            VESK_LOG_REPEATABLE("%s: could not start %s", what, argv[0].c_str());
            break;
        case ProgramResult::kExited:
            VESK_LOG_REPEATABLE("%s: exit status %d", what, result.code);
            break;
        case ProgramResult::kSignalled:
            VESK_LOG_REPEATABLE("%s: ended by signal %d", what, result.code);
            break;
        case ProgramResult::kTimedOut:
            VESK_LOG_REPEATABLE("%s: still running after %u ms, killed", what, timeoutMs);
            break;
        case ProgramResult::kStopped:
            VESK_LOG_REPEATABLE("%s: still running at %s, killed", what, stoppedAt);
            break;
    }
}

}  // namespace

// The endpoint's side of the adapter; every call on the link's reader thread.
class AudioSourceCallbacks : public IAudioSourceCallbacks {
public:
    explicit AudioSourceCallbacks(LinuxAudioSource* owner) : mOwner(owner) {}

    void ackCallback(int session, unsigned int count) override { mOwner->onAck(session, count); }
    int microphoneRequestCallback(bool open, bool, bool, int credits) override {
        return mOwner->onMicrophoneRequest(open, credits);
    }

private:
    LinuxAudioSource* const mOwner;  // Not owned; outlives the endpoint.
};

// Seconds are widened to 64 bits before the multiplication, so a 32-bit time_t cannot overflow it.
// 2 s and 500000 ns give 2000500.
uint64_t MicrophoneReaderThread::getTimestamp() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<uint64_t>(now.tv_sec) * 1000000000ull +
            static_cast<uint64_t>(now.tv_nsec)) /
           1000;
}

void MicrophoneReaderThread::run() {
    mOwner->readLoop();
}

void MicrophoneReleaseThread::run() {
    mOwner->releaseLoop();
}

LinuxAudioSource::LinuxAudioSource(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId,
                                   IMicrophoneListener* listener, std::string micInitCmd,
                                   std::string micUninitCmd)
    : EndpointAdapter(receiver, makeEndpoint<AudioSource>(*receiver, serviceId)),
      mInitCmd(std::move(micInitCmd)),
      mUninitCmd(std::move(micUninitCmd)),
      mListener(listener) {
    mCallbacks = std::make_shared<AudioSourceCallbacks>(this);
}

LinuxAudioSource::~LinuxAudioSource() {
    stopReader();
    stopReleaser();
}

bool LinuxAudioSource::init() {
    veskLog("Creating new Audio source...");
    // The listener's record and the endpoint's setConfig below describe the same format; change
    // them together, along with kBlockBytes.
    mInfo.stream = 4;
    mInfo.codec = 0;
    mInfo.sampleRate = 16000;
    mInfo.channels = 1;
    mInfo.bits = 16;
    mInfo.reserved = 0;
    mEndpoint->setCallbacks(mCallbacks);
    mEndpoint->setConfig(16000, 16, 1);
    return registerEndpoint();
}

void LinuxAudioSource::shutdown() {
    if (stopReader() && mListener != nullptr) mListener->onMicrophoneClose(&mInfo);
    stopReleaser();
    release("Audio source shut down.");
}

bool LinuxAudioSource::stopReader() {
    if (!mReader) return false;
    {
        std::lock_guard<std::mutex> hold(mReleaseLock);  // Wakes a reader waiting for a release.
        mOpen.store(false);
    }
    mReleaseChanged.notify_all();
    if (mCredits) mCredits->post();
    mReader->join();
    return true;
}

int LinuxAudioSource::onMicrophoneRequest(bool open, int credits) {
    VESK_LOG_REPEATABLE("MV microphone request callback, open[%d]", open ? 1 : 0);
    if (open && mOpen.load()) {
        VESK_LOG_REPEATABLE("Tried to open when already open. Ignoring.");
        return 0;
    }
    if (!open && !mOpen.load()) {
        VESK_LOG_REPEATABLE("Tried to close when already closed. Ignoring.");
        return 0;
    }
    if (open) {
        // The preparation command runs on the microphone reader thread, before its first
        // block: a slow one must not hold this thread, which also reads the phone's pings.
        // The phone's window, bounded: a negative one allows nothing, a huge one no more
        // than a few hundred milliseconds of audio.
        const int window = std::min(std::max(credits, 0), kMaxCredits);
        mReader.reset();
        mCredits.reset(new SemCondition(static_cast<unsigned int>(window)));
        {
            std::lock_guard<std::mutex> hold(mFlightLock);
            mInFlight = 0;
        }
        if (mListener != nullptr) mListener->onMicrophoneOpen(&mInfo);
        mOpen.store(true);
        mReader.reset(new MicrophoneReaderThread(this));
        mReader->setName("mv-mic");
        mReader->start();
        return 0;
    }
    stopReader();
    if (mListener != nullptr) mListener->onMicrophoneClose(&mInfo);
    mReader.reset();
    mCredits.reset();
    requestRelease();
    return 0;
}

void LinuxAudioSource::requestRelease() {
    if (mUninitCmd.empty() || mEnding.load()) return;
    // Not on this thread: a slow command would hold the phone's pings too.
    if (!mReleaser) {
        std::unique_ptr<MicrophoneReleaseThread> releaser(new MicrophoneReleaseThread(this));
        releaser->setName("mv-mic-release");
        if (!releaser->start()) {
            veskLog("mic uninit: no thread for it, not run");
            return;
        }
        mReleaser = std::move(releaser);
    }
    {
        std::lock_guard<std::mutex> hold(mReleaseLock);
        mReleaseDue = true;  // Already due: the one run covers this close too.
    }
    mReleaseChanged.notify_all();
}

bool LinuxAudioSource::awaitRelease() {
    std::unique_lock<std::mutex> hold(mReleaseLock);
    mReleaseChanged.wait(hold, [this] {
        return !mOpen.load() || mEnding.load() || (!mReleaseDue && !mReleaseRunning);
    });
    return mOpen.load();
}

void LinuxAudioSource::releaseLoop() {
    std::unique_lock<std::mutex> hold(mReleaseLock);
    for (;;) {
        mReleaseChanged.wait(hold, [this] { return mReleaseDue || mEnding.load(); });
        if (mEnding.load()) return;
        mReleaseDue = false;
        mReleaseRunning = true;
        hold.unlock();
        runCommand(
            "mic uninit", mUninitCmd, kCommandTimeoutMs, [this] { return mEnding.load(); },
            "shutdown");
        hold.lock();
        mReleaseRunning = false;
        mReleaseChanged.notify_all();
    }
}

void LinuxAudioSource::stopReleaser() {
    {
        std::lock_guard<std::mutex> hold(mReleaseLock);
        mEnding.store(true);
    }
    mReleaseChanged.notify_all();
    if (mReleaser) mReleaser->join();
}

void LinuxAudioSource::onAck(int session, unsigned int count) {
    if (session != mSession || !mOpen.load() || !mCredits) return;
    unsigned int returned = 0;
    {
        std::lock_guard<std::mutex> hold(mFlightLock);
        // Never hands back more than was sent: an acknowledgement of 5 with 3 in flight returns 3
        // credits, so the phone cannot widen its window beyond the one taken at opening.
        returned = std::min(count, mInFlight);
        mInFlight -= returned;
    }
    mCredits->post(returned);
}

void LinuxAudioSource::readLoop() {
    auto block = std::make_shared<IoBuffer>(kBlockBytes);
    std::memset(block->data, 0, kBlockBytes);
    VESK_LOG_REPEATABLE("Microphone reader thread started.");
    // The previous opening's release comes first.
    if (awaitRelease()) {
        runCommand("mic init", mInitCmd, kCommandTimeoutMs, [this] { return !mOpen.load(); });
    }
    for (;;) {
        if (!mOpen.load()) {
            VESK_LOG_REPEATABLE("Microphone reader thread exit.");
            return;
        }
        mCredits->wait();
        if (!mOpen.load()) {
            VESK_LOG_REPEATABLE("Mic reader thread terminating due to close.");
            return;
        }
        if (mListener == nullptr) continue;
        block->start = 0;
        block->end = kBlockBytes;
        const int n = mListener->readMicrophone(&mInfo, block->data, kBlockBytes);
        if (n <= 0) {
            // Nothing to send: the credit stays, and the host gets a moment.
            mCredits->post();
            VeskUtil::msleep(kEmptyReadPauseMs);
            continue;
        }
        block->end = std::min(static_cast<unsigned int>(n), kBlockBytes);
        {
            std::lock_guard<std::mutex> hold(mFlightLock);
            ++mInFlight;
        }
        mEndpoint->send(MicrophoneReaderThread::getTimestamp(), block);
    }
}

}  // namespace libmiravo

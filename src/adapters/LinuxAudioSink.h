#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "AudioSink.h"
#include "EndpointAdapter.h"
#include "StreamRecords.h"
#include "Thread.h"

namespace libmiravo {

class AudioSinkCallbacks;
class IAudioOutputListener;
class LinuxAudioSink;
class MiravoConfigImpl;

// What the underflow watch waits on between ticks; tests hand in a simulated clock.
class IUnderflowClock {
public:
    virtual ~IUnderflowClock() = default;
    // Returns after `ms` milliseconds, or earlier after wake().
    virtual void sleepMs(unsigned int ms) = 0;
    // The watch was told to stop; a clock may end a sleep in progress.
    virtual void wake() {}
    // The watch thread is about to end.
    virtual void watchEnded() {}
};

// Sends one underflow notification once six ticks passed without a frame.
class LinuxAudioCheckUnderFlowThread : public Thread {
public:
    explicit LinuxAudioCheckUnderFlowThread(LinuxAudioSink* owner) : mOwner(owner) {}
    ~LinuxAudioCheckUnderFlowThread() override { join(); }

    void setStop(bool stop) { mStop.store(stop); }

protected:
    void run() override;

private:
    std::atomic<bool> mStop{false};  // Set by the reader and run-loop threads.
    LinuxAudioSink* const mOwner;    // Not owned.
};

// One audio output stream: describes it to the host's audio output listener, hands every
// frame over on the link's reader thread and acknowledges it at once, and tells the phone
// once when frames stopped coming for about 300 ms during a session.
class LinuxAudioSink : public EndpointAdapter<AudioSink, AudioSinkCallbacks> {
public:
    static constexpr unsigned int kTickMs = 50;
    static constexpr int kUnderflowTicks = 6;

    // Use makeLinuxAudioSink.
    LinuxAudioSink(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId, int codec,
                   int streamType, int sampleRate, int channels, const MiravoConfigImpl& config,
                   IAudioOutputListener* listener, std::shared_ptr<IUnderflowClock> clock);
    ~LinuxAudioSink() override;

    // Fills the record and registers the endpoint; false for a codec other than PCM or
    // AAC-LC in ADTS framing.
    bool init() override;
    // Tells the listener a running session stopped and ends the watch.
    void shutdown() override;
    // The stream, e.g. "PCM media audio sink".
    const char* name() const override { return mName.c_str(); }

    // The record the listener gets.
    const AudioStreamInfo& streamInfo() const { return mInfo; }

private:
    friend class AudioSinkCallbacks;
    friend class LinuxAudioCheckUnderFlowThread;

    // Reader thread.
    void onPlaybackStart(int session);
    void onPlaybackStop();
    void onFrame(int session, uint8_t* data, unsigned int length);
    // Watch thread: one tick passed; true to go on watching.
    bool onTick();
    void stopWatch();

    const int mCodec;       // vesk::MediaCodecType.
    const int mStreamType;  // vesk::AudioStreamType.
    const int mSampleRate;
    const int mBits = 16;
    const int mChannels;
    const std::string mName;                // For the teardown trace.
    const MiravoConfigImpl& mConfig;        // The voice-session status, read at every start.
    std::atomic<int> mSession{-1};          // -1 while no session runs.
    std::atomic<int> mTicks{0};             // Ticks since the last frame.
    std::atomic<bool> mWatching{false};     // From a frame's start of the watch to its end.
    AudioStreamInfo mInfo{};                // Reader thread (and init, shutdown).
    IAudioOutputListener* const mListener;  // Not owned; may be null.
    const std::shared_ptr<IUnderflowClock> mClock;           // Shared with the watch.
    std::unique_ptr<LinuxAudioCheckUnderFlowThread> mWatch;  // Created by init.
};

// A new adapter with its callbacks and an audio sink endpoint of `serviceId` on the
// receiver's router; `config` outlives it; `clock` null: real time.
std::unique_ptr<LinuxAudioSink> makeLinuxAudioSink(
    std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId, int codec, int streamType,
    int sampleRate, int channels, const MiravoConfigImpl& config, IAudioOutputListener* listener,
    std::shared_ptr<IUnderflowClock> clock = nullptr);

}  // namespace libmiravo

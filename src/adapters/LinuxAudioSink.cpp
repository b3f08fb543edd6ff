#include "LinuxAudioSink.h"

#include <vector>

#include "IAudioOutputListener.h"
#include "MiravoConfigImpl.h"
#include "MonotonicClock.h"
#include "protos.pb.h"

namespace libmiravo {

namespace {

// Leaves wake() as the empty base version, so a stop does not shorten a sleep and joining the
// watch can take about one 50 ms tick.
class RealClock : public IUnderflowClock {
public:
    void sleepMs(unsigned int ms) override { VeskUtil::msleep(ms); }
};

// "PCM media audio sink" and the like.
std::string sinkName(int codec, int streamType) {
    const char* coding = "unknown codec";
    if (codec == vesk::MEDIA_CODEC_AUDIO_PCM) coding = "PCM";
    if (codec == vesk::MEDIA_CODEC_AUDIO_AAC_LC) coding = "AAC-LC";
    if (codec == vesk::MEDIA_CODEC_AUDIO_AAC_LC_ADTS) coding = "AAC";
    const char* stream = "unknown stream";
    if (streamType == vesk::AUDIO_STREAM_GUIDANCE) stream = "guidance";
    if (streamType == vesk::AUDIO_STREAM_SYSTEM_AUDIO) stream = "system";
    if (streamType == vesk::AUDIO_STREAM_MEDIA) stream = "media";
    if (streamType == vesk::AUDIO_STREAM_TELEPHONY) stream = "telephony";
    return std::string(coding) + " " + stream + " audio sink";
}

}  // namespace

// The endpoint's side of the adapter; every call on the link's reader thread.
class AudioSinkCallbacks : public IAudioSinkCallbacks {
public:
    explicit AudioSinkCallbacks(LinuxAudioSink* owner) : mOwner(owner) {}

    void dataAvailableCallback(int, uint64_t, unsigned char*, unsigned int) override {
        VESK_LOG_REPEATABLE("Non zero copy version invoked. This is unsupported!");
    }
    void dataAvailableCallback(int session, uint64_t, const std::shared_ptr<IoBuffer>&,
                               unsigned char* data, unsigned int length) override {
        mOwner->onFrame(session, data, length);
    }
    int codecConfigCallback(unsigned char*, unsigned int length) override {
        VESK_LOG_REPEATABLE("codec config callback, size %d", static_cast<int>(length));
        return 0;
    }
    int setupCallback(int) override { return 0; }
    void playbackStartCallback(int session) override { mOwner->onPlaybackStart(session); }
    void playbackStopCallback(int) override { mOwner->onPlaybackStop(); }

private:
    LinuxAudioSink* const mOwner;  // Not owned; outlives the endpoint.
};

void LinuxAudioCheckUnderFlowThread::run() {
    while (!mStop.load() && mOwner->mSession.load() != -1) {
        mOwner->mClock->sleepMs(LinuxAudioSink::kTickMs);
        // The stop flag is tested again after the sleep, so a watch stopped during a tick ends
        // without counting it.
        if (mStop.load() || !mOwner->onTick()) break;
    }
    // From here the next frame may start a new run; it joins this one first, so the two don't
    // overlap.
    mOwner->mWatching.store(false);
    mOwner->mClock->watchEnded();
}

LinuxAudioSink::LinuxAudioSink(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId, int codec,
                               int streamType, int sampleRate, int channels,
                               const MiravoConfigImpl& config, IAudioOutputListener* listener,
                               std::shared_ptr<IUnderflowClock> clock)
    : EndpointAdapter(receiver, makeEndpoint<AudioSink>(*receiver, serviceId)),
      mCodec(codec),
      mStreamType(streamType),
      mSampleRate(sampleRate),
      mChannels(channels),
      mName(sinkName(codec, streamType)),
      mConfig(config),
      mListener(listener),
      mClock(clock ? std::move(clock) : std::make_shared<RealClock>()) {
    mCallbacks = std::make_shared<AudioSinkCallbacks>(this);
}

LinuxAudioSink::~LinuxAudioSink() {
    // The thread's destructor joins but does not set the stop flag, so without this call it would
    // wait for the watch to run out by itself.
    stopWatch();
}

bool LinuxAudioSink::init() {
    veskLog("Creating new Audio sink...");
    switch (mStreamType) {
        case vesk::AUDIO_STREAM_GUIDANCE:
            mInfo.stream = 0;
            break;
        case vesk::AUDIO_STREAM_SYSTEM_AUDIO:
            mInfo.stream = 1;
            break;
        case vesk::AUDIO_STREAM_MEDIA:
            mInfo.stream = 2;
            break;
        case vesk::AUDIO_STREAM_TELEPHONY:
            mInfo.stream = 3;
            break;
        default:
            break;
    }
    switch (mCodec) {
        case vesk::MEDIA_CODEC_AUDIO_PCM:
            mInfo.codec = 0;
            break;
        case vesk::MEDIA_CODEC_AUDIO_AAC_LC:
            mInfo.codec = 1;
            break;
        case vesk::MEDIA_CODEC_AUDIO_AAC_LC_ADTS:
            mInfo.codec = 2;
            break;
        default:
            break;
    }
    mInfo.sampleRate = static_cast<uint16_t>(mSampleRate);
    mInfo.channels = static_cast<uint8_t>(mChannels);
    mInfo.bits = static_cast<uint8_t>(mBits);
    mInfo.reserved = 0;
    // AAC-LC without ADTS gets a codec number in the record above but is refused here, before the
    // endpoint is configured or registered.
    if (mCodec != vesk::MEDIA_CODEC_AUDIO_PCM && mCodec != vesk::MEDIA_CODEC_AUDIO_AAC_LC_ADTS) {
        veskLog("Unknown codec type.");
        return false;
    }
    mEndpoint->addCallbacks(mCallbacks);
    mEndpoint->setMaxUnacked(4096);
    mEndpoint->setCodecType(mCodec);
    mEndpoint->addSupportedConfiguration(static_cast<unsigned int>(mSampleRate),
                                         static_cast<unsigned int>(mBits),
                                         static_cast<unsigned int>(mChannels));
    mEndpoint->setStreamType(mStreamType);
    // Ends the watch of an earlier init before it is replaced. The new one is just created here;
    // the first frame starts it.
    stopWatch();
    mWatch.reset(new LinuxAudioCheckUnderFlowThread(this));
    return registerEndpoint();
}

void LinuxAudioSink::shutdown() {
    // Comes before release, and covers a session still open at shutdown; after a normal playback
    // stop mSession is -1 and the listener is not told twice.
    if (mSession.load() != -1 && mListener != nullptr) mListener->onStreamStop(&mInfo);
    stopWatch();
    release("Audio sink shut down.");
}

void LinuxAudioSink::onPlaybackStart(int session) {
    mSession.store(session);
    mTicks.store(0);
    const uint8_t voice = mConfig.voiceSessionStatus();
    VESK_LOG_REPEATABLE("stream[%d] codec[%d] playback start, voice assistantstate state[%d]",
                        mStreamType, mCodec, voice);
    if (mListener == nullptr) return;
    if (mStreamType == vesk::AUDIO_STREAM_GUIDANCE) {
        mInfo.stream = voice == vesk::VOICE_SESSION_START ? 4 : 0;
    }
    mListener->onStreamStart(&mInfo);
}

void LinuxAudioSink::onPlaybackStop() {
    VESK_LOG_REPEATABLE("stream[%d] playback stop", mStreamType);
    mSession.store(-1);
    stopWatch();
    if (mListener != nullptr) mListener->onStreamStop(&mInfo);
}

void LinuxAudioSink::onFrame(int session, uint8_t* data, unsigned int length) {
    if (mListener != nullptr) mListener->onStreamData(&mInfo, data, length);
    // The acknowledgement follows the listener call, so a slow listener delays it; it carries the
    // current monotonic time in nanoseconds.
    mEndpoint->ackFrames(session, std::vector<uint64_t>{static_cast<uint64_t>(
                                      VeskUtil::MonotonicClock::GetCurrentMonoTimeNs())});
    mTicks.store(0);
    // A running watch just goes on with the count reset.
    if (mWatch && !mWatching.exchange(true)) {
        mWatch->setStop(false);
        mWatch->join();  // The run that ended, if any.
        // If the thread can't start, the flag is given back so that the next frame tries again.
        if (!mWatch->start()) mWatching.store(false);
    }
}

bool LinuxAudioSink::onTick() {
    // fetch_add returns the old value, hence the + 1: the sixth tick reads 5, makes 6 and falls
    // through, about 6 x 50 = 300 ms after the last frame. A frame after four ticks sets the count
    // to 0 and the full span begins again.
    if (mTicks.fetch_add(1) + 1 < kUnderflowTicks) return true;
    mTicks.store(0);
    // A stop may have come during the tick.
    const int session = mSession.load();
    if (session != -1 && mEndpoint) mEndpoint->sendUnderflowNotification(session);
    return false;
}

// Must not be called from the watch thread, which would then join itself. The flag is set before
// the wake, so a sleep cut short finds it.
void LinuxAudioSink::stopWatch() {
    if (!mWatch) return;
    mWatch->setStop(true);
    mClock->wake();
    mWatch->join();
}

std::unique_ptr<LinuxAudioSink> makeLinuxAudioSink(std::shared_ptr<VeskReceiver> receiver,
                                                   uint8_t serviceId, int codec, int streamType,
                                                   int sampleRate, int channels,
                                                   const MiravoConfigImpl& config,
                                                   IAudioOutputListener* listener,
                                                   std::shared_ptr<IUnderflowClock> clock) {
    return std::unique_ptr<LinuxAudioSink>(new LinuxAudioSink(std::move(receiver), serviceId, codec,
                                                              streamType, sampleRate, channels,
                                                              config, listener, std::move(clock)));
}

}  // namespace libmiravo

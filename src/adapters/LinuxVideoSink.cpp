#include "LinuxVideoSink.h"

#include <vector>

#include "ISessionListener.h"
#include "IVideoListener.h"
#include "MiravoConfigImpl.h"
#include "MonotonicClock.h"
#include "media.pb.h"
#include "protos.pb.h"

namespace libmiravo {

// The endpoint's side of the adapter; every call on the link's reader thread.
class VideoSinkCallbacks : public IVideoSinkCallbacks {
public:
    explicit VideoSinkCallbacks(LinuxVideoSink* owner) : mOwner(owner) {}

    void dataAvailableCallback(int, uint64_t, unsigned char*, unsigned int) override {
        VESK_LOG_REPEATABLE("Non zero copy version invoked. This is unsupported!");
    }
    void dataAvailableCallback(int session, uint64_t, const std::shared_ptr<IoBuffer>& buffer,
                               unsigned char* data, unsigned int length) override {
        mOwner->onFrame(session, buffer, data, length);
    }
    int codecConfigCallback(unsigned char* data, unsigned int length) override {
        mOwner->onCodecConfig(data, length);
        return 0;
    }
    int setupCallback(int) override {
        VESK_LOG_REPEATABLE("video sink setup callback");
        return 0;
    }
    void playbackStartCallback(int session) override {
        VESK_LOG_REPEATABLE("VideoSinkCallbacks::playbackStartCallback(%d)", session);
        mOwner->onPlaybackStart();
    }
    void playbackStopCallback(int session) override {
        VESK_LOG_REPEATABLE("VideoSinkCallbacks::playbackStopCallback(%d)", session);
        mOwner->onPlaybackStop();
    }
    void sourceVideoConfigCallback(int index) override { mOwner->onSourceVideoConfig(index); }
    void videoFocusCallback(int mode, int reason) override { mOwner->onVideoFocus(mode, reason); }
    void actionTakenNotificationCallback(vesk::ActionType) override {}

private:
    LinuxVideoSink* const mOwner;  // Not owned; outlives the endpoint.
};

// One frame inside its received buffer, which the item keeps alive.
class VideoPlaybackWorkItem : public WorkItem {
public:
    VideoPlaybackWorkItem(LinuxVideoSink* owner, int session, std::shared_ptr<IoBuffer> buffer,
                          uint8_t* data, unsigned int length)
        : mOwner(owner),
          mSession(session),
          mBuffer(std::move(buffer)),
          mData(data),
          mLength(length) {}

    void run() override {
        // The acknowledgement comes second, so a slow listener holds back the phone's window
        // instead of letting frames pile up in the queue.
        mOwner->deliver(mData, mLength);
        mOwner->acknowledge(mSession);
    }

private:
    LinuxVideoSink* const mOwner;             // Not owned; joins the queue before it goes.
    const int mSession;                       // Of the frame.
    const std::shared_ptr<IoBuffer> mBuffer;  // Holds the bytes mData points into.
    uint8_t* const mData;                     // Payload inside mBuffer.
    const unsigned int mLength;               // Payload bytes.
};

// Codec configurations in a row with no frame queued after them yet, copied: the endpoint's
// bytes live only during its call. Each is delivered as the phone sent it. While the item
// waits, later ones join it; beyond the bounds the oldest go, the newest always stays.
class CodecConfigWorkItem : public WorkItem {
public:
    static constexpr size_t kMaxConfigs = 4;
    static constexpr size_t kMaxBytes = 64 * 1024;

    explicit CodecConfigWorkItem(LinuxVideoSink* owner) : mOwner(owner) {}

    // False once the worker took the item: the configuration needs an item of its own.
    bool add(const uint8_t* data, unsigned int length) {
        std::lock_guard<std::mutex> hold(mLock);
        if (mTaken) return false;
        mConfigs.emplace_back(data, data + length);
        mBytes += length;
        bool dropped = false;
        while (mConfigs.size() > kMaxConfigs || (mBytes > kMaxBytes && mConfigs.size() > 1)) {
            mBytes -= mConfigs.front().size();
            mConfigs.pop_front();
            dropped = true;
        }
        if (dropped && !mLogged) {
            mLogged = true;
            veskLog("Video codec configurations without a frame after them replaced by newer ones");
        }
        return true;
    }

    void run() override {
        std::deque<std::vector<uint8_t>> configs;
        {
            std::lock_guard<std::mutex> hold(mLock);
            mTaken = true;
            configs.swap(mConfigs);
        }
        for (const std::vector<uint8_t>& bytes : configs) {
            mOwner->deliver(bytes.data(), static_cast<unsigned int>(bytes.size()));
        }
    }

private:
    LinuxVideoSink* const mOwner;               // Not owned.
    std::mutex mLock;                           // Guards the four below.
    std::deque<std::vector<uint8_t>> mConfigs;  // Oldest first.
    size_t mBytes = 0;                          // Sum of their sizes.
    bool mTaken = false;                        // The worker runs or ran the item.
    bool mLogged = false;                       // A drop was logged.
};

LinuxVideoSink::LinuxVideoSink(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId,
                               const MiravoSettings& settings, MiravoConfigImpl& config,
                               ISessionListener* sessionListener, IVideoListener* videoListener,
                               ConnectedHook connected)
    : EndpointAdapter(receiver, makeEndpoint<VideoSink>(*receiver, serviceId, true)),
      mSettings(settings),
      mConfig(config),
      mSessionListener(sessionListener),
      mVideoListener(videoListener),
      mConnected(std::move(connected)),
      mCodec(vesk::MEDIA_CODEC_VIDEO_H264_BP) {
    mCallbacks = std::make_shared<VideoSinkCallbacks>(this);
}

LinuxVideoSink::~LinuxVideoSink() = default;

bool LinuxVideoSink::init() {
    veskLog("Creating new Video Sink...");
    {
        std::lock_guard<std::mutex> hold(mStreamLock);
        // Translates the library's codec value into the number the host's listener sees. The
        // constructor sets H.264 baseline, so the record carries 0.
        switch (mCodec) {
            case vesk::MEDIA_CODEC_VIDEO_H264_BP:
                mStreamInfo.codec = 0;
                break;
            case vesk::MEDIA_CODEC_VIDEO_VP9:
                mStreamInfo.codec = 1;
                break;
            case vesk::MEDIA_CODEC_VIDEO_AV1:
                mStreamInfo.codec = 2;
                break;
            case vesk::MEDIA_CODEC_VIDEO_H265:
                mStreamInfo.codec = 3;
                break;
            default:
                break;
        }
    }
    mEndpoint->setCallbacks(mCallbacks);
    mEndpoint->setMaxUnacked(kMaxUnacked);
    mEndpoint->setSinkValue(500);
    // Leaves before the queue starts and the endpoint is registered, so a refused codec has no
    // thread running.
    if (mCodec != vesk::MEDIA_CODEC_VIDEO_H264_BP) return false;
    addSupportedConfigurations(mCodec, static_cast<int>(mSettings.mDisplayWidth),
                               static_cast<int>(mSettings.mDisplayHeight),
                               static_cast<int>(mSettings.mDensity));
    // Running before registration, so that the first frame finds a working queue.
    mWorkQueue.start();
    return registerEndpoint();
}

void LinuxVideoSink::shutdown() {
    mWorkQueue.shutdown();
    mPendingConfig.reset();
    if (mVideoListener != nullptr) {
        const VideoStreamInfo info = streamInfo();
        mVideoListener->onStreamStop(&info);
    }
    // A host thread may be setting the focus.
    std::lock_guard<std::mutex> hold(mFocusLock);
    release("Video sink shut down.");
}

bool LinuxVideoSink::getCurrentResolution(PlayerResolution* out) const {
    const int index = mSelectedIndex.load();
    // The index starts at 0, so the size check is what catches an empty list; `out` is then left
    // untouched.
    if (index < 0 || static_cast<size_t>(index) >= mResolutions.size()) return false;
    *out = mResolutions[static_cast<size_t>(index)];
    return true;
}

void LinuxVideoSink::setVideoFocus(int mode, bool unsolicited) {
    std::lock_guard<std::mutex> hold(mFocusLock);
    VESK_LOG_REPEATABLE("miravo set video focus %d -> %d, %d", mFocusMode, mode,
                        unsolicited ? 1 : 0);
    if (mode == mFocusMode) return;
    mFocusMode = mode;
    if (mEndpoint) mEndpoint->setVideoFocus(mode, unsolicited);
}

void LinuxVideoSink::addSupportedConfigurations(int codec, int width, int height, int density) {
    // The order matters: the phone answers with a position in this list, which onSourceVideoConfig
    // uses as the index.
    mResolutions = videoResolutions(width, height);
    mEndpoint->setCodecType(codec);
    const unsigned int ratio = getWidthHeightRatio(
        mSettings.mDisplayWidth, mSettings.mDisplayHeight, static_cast<int>(mSettings.mPhyWidth),
        static_cast<int>(mSettings.mPhyHeight));
    const int fps = mSettings.mFps;
    const int depth = fps == 60 ? 1 : 2;
    for (const PlayerResolution& r : mResolutions) {
        const int type = videoResolutionType(r.width);
        // With cropping off the phone is offered zero margins; onSourceVideoConfig applies the
        // same rule when it records the pick, and the two must stay in step.
        const int widthMargin = mSettings.mCropping ? r.widthMargin : 0;
        const int heightMargin = mSettings.mCropping ? r.heightMargin : 0;
        mEndpoint->addSupportedConfiguration(type, fps, widthMargin, heightMargin, density, density,
                                             depth, static_cast<int>(ratio), codec);
        veskLog(
            "video add support configuration: resolution[%d](%d x %d), fps[%d], width "
            "margin[%d], height margin[%d], density[%d], depth[%d], ratio[%d]",
            type, r.width, r.height, fps, widthMargin, heightMargin, density, depth,
            static_cast<int>(ratio));
    }
}

// Configurations are never dropped for the bound: every frame after a lost one would be
// undecodable. They join the waiting configuration item when no frame was queued since, so
// at most one such item waits per queued frame, plus one.
void LinuxVideoSink::onCodecConfig(const uint8_t* data, unsigned int length) {
    if (mVideoListener == nullptr) return;
    if (mPendingConfig && mPendingConfig->add(data, length)) return;
    mPendingConfig = std::make_shared<CodecConfigWorkItem>(this);
    mPendingConfig->add(data, length);
    mWorkQueue.queueWorkUnbounded(mPendingConfig);
}

void LinuxVideoSink::onFrame(int session, const std::shared_ptr<IoBuffer>& buffer, uint8_t* data,
                             unsigned int length) {
    if (mWorkQueue.queueWork(
            std::make_shared<VideoPlaybackWorkItem>(this, session, buffer, data, length))) {
        mOverflowing.store(false);
        mPendingConfig.reset();
    } else if (!mOverflowing.exchange(true)) {
        VESK_LOG_REPEATABLE(
            "Video work queue full (%d items): the phone ignores its window, frames dropped",
            4 * kMaxUnacked);
    }
}

void LinuxVideoSink::onPlaybackStart() {
    if (mVideoListener == nullptr) return;
    const MiravoConfigImpl::ChosenVideo chosen = mConfig.chosenVideo();
    VideoStreamInfo info;
    {
        std::lock_guard<std::mutex> hold(mStreamLock);
        mStreamInfo.width = static_cast<uint16_t>(chosen.width);
        mStreamInfo.height = static_cast<uint16_t>(chosen.height);
        mStreamInfo.x = static_cast<uint16_t>(chosen.widthMargin / 2);
        mStreamInfo.y = static_cast<uint16_t>(chosen.heightMargin / 2);
        mStreamInfo.visibleWidth = static_cast<uint16_t>(chosen.width - chosen.widthMargin);
        mStreamInfo.visibleHeight = static_cast<uint16_t>(chosen.height - chosen.heightMargin);
        info = mStreamInfo;
    }
    mVideoListener->onStreamStart(&info);
}

void LinuxVideoSink::onPlaybackStop() {
    if (mVideoListener == nullptr) return;
    const VideoStreamInfo info = streamInfo();
    mVideoListener->onStreamStop(&info);
}

void LinuxVideoSink::onSourceVideoConfig(int index) {
    if (static_cast<unsigned int>(index) >= mResolutions.size()) {
        VESK_LOG_REPEATABLE("Source video config index is out of bounds.");
        return;
    }
    mSelectedIndex.store(index);
    PlayerResolution r{};
    getCurrentResolution(&r);
    VESK_LOG_REPEATABLE("video sink source config callback, %d, %d", r.width, r.height);
    // Without cropping the phone was offered no margins: its picture fills the frame.
    const bool cropping = mSettings.mCropping;
    mConfig.setChosenVideo(static_cast<unsigned int>(r.width), static_cast<unsigned int>(r.height),
                           cropping ? static_cast<unsigned int>(r.widthMargin) : 0,
                           cropping ? static_cast<unsigned int>(r.heightMargin) : 0);
    VESK_LOG_REPEATABLE("video config callback, selectedIndex = %d, index = %d, w = %d, h = %d",
                        mSelectedIndex.load(), index, r.width, r.height);
}

void LinuxVideoSink::onVideoFocus(int mode, int reason) {
    VESK_LOG_REPEATABLE("video focus callback, focus = %d, reason = %d", mode, reason);
    setVideoFocus(mode, false);
    if (mSessionListener != nullptr) {
        mSessionListener->onVideoFocus(static_cast<uint8_t>(mode & 0xFF));
    }
}

void LinuxVideoSink::deliver(const uint8_t* data, unsigned int length) {
    if (mVideoListener == nullptr) return;
    const VideoStreamInfo info = streamInfo();
    mVideoListener->onStreamData(&info, data, length);
}

void LinuxVideoSink::acknowledge(int session) {
    const uint64_t now = static_cast<uint64_t>(VeskUtil::MonotonicClock::GetCurrentMonoTimeNs());
    // Acknowledges one frame, with the current monotonic time in nanoseconds as its only entry.
    const bool sent = mEndpoint->ackFrames(session, std::vector<uint64_t>{now});
    // Only a successful send counts, so if the first acknowledgement fails, the hook waits for a
    // later one. The flag needs no lock because only the single work-queue thread touches it.
    if (sent && !mAcknowledged) {
        mAcknowledged = true;
        if (mConnected) mConnected();
    }
}

VideoStreamInfo LinuxVideoSink::streamInfo() const {
    std::lock_guard<std::mutex> hold(mStreamLock);
    return mStreamInfo;
}

}  // namespace libmiravo

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "EndpointAdapter.h"
#include "MiravoSettings.h"
#include "StreamRecords.h"
#include "VideoGeometry.h"
#include "VideoSink.h"
#include "WorkQueue.h"

namespace libmiravo {

class CodecConfigWorkItem;
class ISessionListener;
class IVideoListener;
class MiravoConfigImpl;
class VideoSinkCallbacks;

// The projected video: offers the resolutions that fit the configured display, records the
// one the phone picks, hands codec configuration and frames to the host's video listener
// in the phone's order on one work-queue thread, and acknowledges each frame when the
// listener returns. Frames are never copied: the work item keeps the received buffer.
//
// Threads: the endpoint's callbacks on the link's reader thread; frame and codec
// configuration delivery, acknowledgement and the connected hook on the work-queue thread;
// setVideoFocus also on host threads; init and shutdown on the run-loop thread.
class LinuxVideoSink : public EndpointAdapter<VideoSink, VideoSinkCallbacks> {
public:
    // Called once per adapter, on the work-queue thread, after the first frame was
    // acknowledged: the connection carries video (the public state becomes Connected).
    using ConnectedHook = std::function<void()>;

    // `settings`: the display values ("width", "height", "density", "phyWidth",
    // "phyHeight", "fps", "cropping") as the connection started; `config` (which outlives
    // the adapter) keeps the video configuration the phone picks.
    LinuxVideoSink(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId,
                   const MiravoSettings& settings, MiravoConfigImpl& config,
                   ISessionListener* sessionListener, IVideoListener* videoListener,
                   ConnectedHook connected = nullptr);
    ~LinuxVideoSink() override;

    // Offers the resolutions, starts the work queue and registers the endpoint; false for a
    // codec other than H.264 baseline.
    bool init() override;
    // Stops the work queue (queued frames are dropped unacknowledged), then tells the
    // listener the stream stopped.
    void shutdown() override;
    const char* name() const override { return "video sink"; }

    // The resolution the phone picked (the first until it picks); false when none.
    bool getCurrentResolution(PlayerResolution* out) const;
    // Sends the focus notification unless `mode` is the mode last set.
    void setVideoFocus(int mode, bool unsolicited);
    void addSupportedConfigurations(int codec, int width, int height, int density);
    // The offered resolutions, in offering order; fixed after init.
    const std::deque<PlayerResolution>& resolutions() const { return mResolutions; }

private:
    friend class VideoSinkCallbacks;
    friend class VideoPlaybackWorkItem;
    friend class CodecConfigWorkItem;

    // Reader thread.
    void onCodecConfig(const uint8_t* data, unsigned int length);
    void onFrame(int session, const std::shared_ptr<IoBuffer>& buffer, uint8_t* data,
                 unsigned int length);
    void onPlaybackStart();
    void onPlaybackStop();
    void onSourceVideoConfig(int index);
    void onVideoFocus(int mode, int reason);
    // Work-queue thread.
    void deliver(const uint8_t* data, unsigned int length);
    void acknowledge(int session);
    VideoStreamInfo streamInfo() const;

    const MiravoSettings mSettings;             // Display values as the connection started.
    MiravoConfigImpl& mConfig;                  // Where the chosen video is kept.
    ISessionListener* const mSessionListener;   // Not owned; may be null.
    IVideoListener* const mVideoListener;       // Not owned; may be null.
    const ConnectedHook mConnected;             // May be empty.
    const int mCodec;                           // vesk::MediaCodecType; H.264 baseline.
    std::deque<PlayerResolution> mResolutions;  // Written by init only.
    std::atomic<int> mSelectedIndex{0};         // Into mResolutions; the phone's pick.
    std::mutex mFocusLock;                      // Guards mFocusMode and orders its sends.
    int mFocusMode = -1;                        // vesk::VideoFocusMode last set; -1 none.
    mutable std::mutex mStreamLock;             // Guards mStreamInfo.
    VideoStreamInfo mStreamInfo{};              // Copied for every listener call.
    bool mAcknowledged = false;                 // Work-queue thread only: a frame was acked.
    std::atomic<bool> mOverflowing{false};      // Frames are being dropped; logged once a run.
    // Reader thread: the queued configuration item no frame follows yet; null when none.
    std::shared_ptr<CodecConfigWorkItem> mPendingConfig;
    // The frames the phone may have unacknowledged; the work queue holds at most four times
    // that, so only a phone that ignores the window loses frames.
    static constexpr int kMaxUnacked = 4;
    // One thread: frames keep their order. Last: joined first.
    WorkQueue mWorkQueue{1, 4 * kMaxUnacked};
};

}  // namespace libmiravo

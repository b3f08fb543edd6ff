#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "IVideoSinkCallbacks.h"
#include "MediaSinkBase.h"

namespace vesk {
class Config;
class UiConfig;
class VideoConfiguration;
}  // namespace vesk

// Endpoint of the video service: advertises the displayable video configurations, accepts
// a setup for one codec, hands codec configuration and frames to the host without copying
// them, and carries video focus and UI configuration. Configure before registration;
// setVideoFocus, updateUiConfig and ackFrames may then be called from any thread.
class VideoSink : public MediaSinkBase {
public:
    // `focusOnSetup`: every accepted setup is followed by an unsolicited
    // VIDEO_FOCUS_PROJECTED notification.
    VideoSink(uint8_t serviceId, IMessageRouter* router, bool focusOnSetup);
    ~VideoSink() override = default;

    void setCallbacks(const std::shared_ptr<IVideoSinkCallbacks>& callbacks);
    // When not 0, written into sink_value of every advertised configuration.
    void setSinkValue(int32_t sinkValue) { mSinkValue = sinkValue; }
    // Makes discovery send the display fields; the keycode only for an auxiliary display.
    // -20 and unchanged when displayType is not a vesk::DisplayType value, or, for an
    // auxiliary display, the keycode is not a vesk::KeyCode value.
    int setDisplayDescriptor(uint32_t displaySetting, int displayType, int initialContentKeycode);

    // Appends a configuration and returns its index; -20 and nothing appended when the
    // resolution is not a vesk::VideoCodecResolutionType or the codec not a
    // vesk::MediaCodecType value. A frame rate of exactly 60 is VIDEO_FPS_60, else VIDEO_FPS_30.
    int addSupportedConfiguration(int codecResolution, int frameRate, int widthMargin,
                                  int heightMargin, int density, int secondDensity, int depth,
                                  int pixelAspectRatio, int videoCodecType);
    // The same with the margins taken from `uiConfig`, which is stored in the configuration.
    int addSupportedConfiguration(int codecResolution, int frameRate, int density,
                                  int secondDensity, int depth, int pixelAspectRatio,
                                  int videoCodecType, const vesk::UiConfig& uiConfig);

    // Sends MEDIA_MESSAGE_VIDEO_FOCUS_NOTIFICATION; nothing when `focusMode` is not a
    // vesk::VideoFocusMode value.
    void setVideoFocus(int focusMode, bool unsolicited);
    // Sends MEDIA_MESSAGE_UPDATE_UI_CONFIG_REQUEST with a copy of `uiConfig`.
    void updateUiConfig(const vesk::UiConfig& uiConfig);

    // Adds `configurationIndex` to the config when that configuration's codec is the codec
    // of the last accepted setup; an index outside the list is skipped.
    void filterConfig(unsigned int configurationIndex, vesk::Config* config) const;

    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;
    void sendConfig(int status) override;

protected:
    int handleSetup(int codecType) override;
    int handleCodecConfig(void* data, unsigned int length) override;
    void handleDataAvailable(uint64_t timestamp, const std::shared_ptr<IoBuffer>& message,
                             unsigned int payloadOffset) override;
    void playbackStart(int sessionId) override;
    void playbackStop(int sessionId) override;
    int handleMediaConfiguration(int configurationIndex) override;
    bool handleVideoFocusRequest(const vesk::VideoFocusRequestNotification& request) override;
    bool handleUpdateUiConfigReply(const vesk::UpdateUiConfigReply& reply) override;
    bool handleActionTakenNotification(
        const vesk::ActionTakenNotification& notification) override;
    int getNumberOfConfigurations() const override;
    // The base calls none of the handlers above while this is false.
    bool hasCallbacks() const override { return mCallbacks != nullptr; }

private:
    // Appends a configuration whose enum arguments were checked; returns its index.
    int appendConfiguration(const std::shared_ptr<vesk::VideoConfiguration>& configuration);

    const bool mFocusOnSetup;                         // Focus notification after each setup.
    std::shared_ptr<IVideoSinkCallbacks> mCallbacks;  // Shared with the host; set before registration.
    std::vector<std::shared_ptr<vesk::VideoConfiguration>> mConfigurations;  // Owned; index = position.
    int32_t mSinkValue = 0;                           // sink_value of advertised configurations; 0 = none.
    uint32_t mDisplaySetting = 0;                     // display_setting when the descriptor is present.
    int32_t mDisplayType = 0;                         // vesk::DisplayType, checked when set.
    bool mDisplayDescriptorPresent = false;           // Discovery sends the display fields.
    int32_t mInitialContentKeycode = 0;               // vesk::KeyCode, for an auxiliary display.
};

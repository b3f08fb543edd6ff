/*
 * Builds the video service's discovery entry from a list of configurations, then relays setup,
 * codec data, frames and focus between the base class and the host callbacks. A configuration's
 * position in the list is its identity: the add calls return it, the setup reply names it, and a
 * later media configuration index is checked against it. An accepted setup stores its codec, and
 * the configuration reply is filtered by that codec. The list and the callbacks are read without a
 * lock, so both have to be in place before messages arrive.
 */
#include "VideoSink.h"

#include "VeskLog.h"
#include "media.pb.h"
#include "protos.pb.h"

VideoSink::VideoSink(uint8_t serviceId, IMessageRouter* router, bool focusOnSetup)
    : MediaSinkBase(serviceId, router), mFocusOnSetup(focusOnSetup) {}

void VideoSink::setCallbacks(const std::shared_ptr<IVideoSinkCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

int VideoSink::setDisplayDescriptor(uint32_t displaySetting, int displayType,
                                    int initialContentKeycode) {
    if (!vesk::DisplayType_IsValid(displayType)) {
        veskLog("Display type %d is not valid", displayType);
        return vesk::STATUS_INVALID_INPUT;
    }
    // The keycode is checked only for an auxiliary display; for other types it is stored as given
    // and discovery leaves it out. Both checks come before the first assignment, so a refused call
    // keeps the earlier descriptor whole.
    if (displayType == vesk::DISPLAY_TYPE_AUXILIARY &&
        !vesk::KeyCode_IsValid(initialContentKeycode)) {
        veskLog("Initial content keycode %d is not valid", initialContentKeycode);
        return vesk::STATUS_INVALID_INPUT;
    }
    mDisplaySetting = displaySetting;
    mDisplayType = displayType;
    mInitialContentKeycode = initialContentKeycode;
    mDisplayDescriptorPresent = true;
    return vesk::STATUS_SUCCESS;
}

namespace {

// A configuration with every field of both addSupportedConfiguration forms except the
// margins and ui_config; null, with a log line, when an enum argument is not valid.
std::shared_ptr<vesk::VideoConfiguration> newConfiguration(int codecResolution, int frameRate,
                                                           int density, int secondDensity,
                                                           int depth, int pixelAspectRatio,
                                                           int videoCodecType) {
    // Both enum arguments are checked before anything is allocated, so the casts below only see
    // declared values and a caller gets null, not a half-filled configuration.
    if (!vesk::VideoCodecResolutionType_IsValid(codecResolution)) {
        veskLog("Video codec resolution %d is not valid", codecResolution);
        return nullptr;
    }
    if (!vesk::MediaCodecType_IsValid(videoCodecType)) {
        veskLog("Video codec type %d is not valid", videoCodecType);
        return nullptr;
    }
    auto configuration = std::make_shared<vesk::VideoConfiguration>();
    configuration->set_codec_resolution(
        static_cast<vesk::VideoCodecResolutionType>(codecResolution));
    // Other rates are mapped without an error: 59 and 120 both become VIDEO_FPS_30.
    configuration->set_frame_rate(frameRate == 60 ? vesk::VIDEO_FPS_60 : vesk::VIDEO_FPS_30);
    configuration->set_density(static_cast<uint32_t>(density));
    configuration->set_second_density(static_cast<uint32_t>(secondDensity));
    configuration->set_depth(static_cast<uint32_t>(depth));
    configuration->set_pixel_aspect_ratio_e4(static_cast<uint32_t>(pixelAspectRatio));
    configuration->set_video_codec_type(static_cast<vesk::MediaCodecType>(videoCodecType));
    return configuration;
}

}  // namespace

int VideoSink::appendConfiguration(const std::shared_ptr<vesk::VideoConfiguration>& configuration) {
    mConfigurations.push_back(configuration);
    // Read after the push, so the first configuration gets 0. Entries are never removed or
    // reordered, which keeps a returned index valid, and errors are negative, so one return value
    // can carry either.
    return static_cast<int>(mConfigurations.size()) - 1;
}

int VideoSink::addSupportedConfiguration(int codecResolution, int frameRate, int widthMargin,
                                         int heightMargin, int density, int secondDensity,
                                         int depth, int pixelAspectRatio, int videoCodecType) {
    std::shared_ptr<vesk::VideoConfiguration> configuration = newConfiguration(
        codecResolution, frameRate, density, secondDensity, depth, pixelAspectRatio, videoCodecType);
    if (!configuration) return vesk::STATUS_INVALID_INPUT;
    configuration->set_width_margin(static_cast<uint32_t>(widthMargin));
    configuration->set_height_margin(static_cast<uint32_t>(heightMargin));
    return appendConfiguration(configuration);
}

int VideoSink::addSupportedConfiguration(int codecResolution, int frameRate, int density,
                                         int secondDensity, int depth, int pixelAspectRatio,
                                         int videoCodecType, const vesk::UiConfig& uiConfig) {
    std::shared_ptr<vesk::VideoConfiguration> configuration = newConfiguration(
        codecResolution, frameRate, density, secondDensity, depth, pixelAspectRatio, videoCodecType);
    if (!configuration) return vesk::STATUS_INVALID_INPUT;
    const vesk::Insets& margins = uiConfig.margins();
    // The two side insets add up to one width margin, and top and bottom to one height margin:
    // left 10 and right 20 give 30. The separate sides survive only in the ui_config stored below.
    configuration->set_width_margin(margins.left() + margins.right());
    configuration->set_height_margin(margins.top() + margins.bottom());
    // The configuration is new, so merging into its empty ui_config amounts to a full copy, and
    // the caller's object is not needed afterwards.
    configuration->mutable_ui_config()->MergeFrom(uiConfig);
    return appendConfiguration(configuration);
}

void VideoSink::setVideoFocus(int focusMode, bool unsolicited) {
    if (!vesk::VideoFocusMode_IsValid(focusMode)) {
        veskLog("Video focus mode %d is not valid, nothing sent", focusMode);
        return;
    }
    vesk::VideoFocusNotification notification;
    notification.set_focus(static_cast<vesk::VideoFocusMode>(focusMode));
    notification.set_unsolicited(unsolicited);
    sendMessage(vesk::MEDIA_MESSAGE_VIDEO_FOCUS_NOTIFICATION, notification);
}

void VideoSink::updateUiConfig(const vesk::UiConfig& uiConfig) {
    vesk::UpdateUiConfigRequest request;
    request.mutable_ui_config()->MergeFrom(uiConfig);
    sendMessage(vesk::MEDIA_MESSAGE_UPDATE_UI_CONFIG_REQUEST, request);
}

void VideoSink::filterConfig(unsigned int configurationIndex, vesk::Config* config) const {
    if (configurationIndex >= mConfigurations.size()) return;
    // After a setup for codec A, over configurations with codecs A, B, A, calls for indices 0 to 2
    // add 0 and 2.
    if (mConfigurations[configurationIndex]->video_codec_type() == codecType()) {
        config->add_configuration_indices(configurationIndex);
    }
}

void VideoSink::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    vesk::MediaSinkService* sink = service->mutable_media_sink_service();
    for (const std::shared_ptr<vesk::VideoConfiguration>& configuration : mConfigurations) {
        vesk::VideoConfiguration* copy = sink->add_video_configs();
        // CopyFrom replaces the whole message, so sink_value has to be written after it. Writing
        // it on the copy leaves the stored configuration as the host gave it.
        copy->CopyFrom(*configuration);
        if (mSinkValue != 0) copy->set_sink_value(static_cast<uint32_t>(mSinkValue));
    }
    if (mDisplayDescriptorPresent) {
        sink->set_display_setting(mDisplaySetting);
        sink->set_display_type(static_cast<vesk::DisplayType>(mDisplayType));
        if (mDisplayType == vesk::DISPLAY_TYPE_AUXILIARY) {
            sink->set_initial_content_keycode(static_cast<vesk::KeyCode>(mInitialContentKeycode));
        }
    }
}

void VideoSink::sendConfig(int status) {
    // The lambda hands filterConfig to the base's sending routine, so the indices it adds are
    // limited to configurations of the accepted codec.
    sendConfigWith(status, [this](unsigned int index, vesk::Config* config) {
        filterConfig(index, config);
    });
}

int VideoSink::handleSetup(int codecType) {
    // The host decides first: a non-zero answer refuses the setup before a codec is stored or a
    // reply sent, so the codec of the last accepted setup stays in force.
    if (mCallbacks->handleSetupCallback(codecType) != 0) {
        return vesk::STATUS_MEDIA_CONFIG_MISMATCH;
    }
    // Has to precede sendConfig, whose filter compares each configuration with the stored codec;
    // the other way round, the reply would be filtered by the previous setup's codec.
    storeCodecType(codecType);
    sendConfig(vesk::Config::STATUS_READY);
    // Sent after the READY configuration, and marked unsolicited because it follows from the setup
    // and not from a focus request.
    if (mFocusOnSetup) setVideoFocus(vesk::VIDEO_FOCUS_PROJECTED, true);
    return vesk::STATUS_SUCCESS;
}

int VideoSink::handleCodecConfig(void* data, unsigned int length) {
    return mCallbacks->codecConfigCallback(static_cast<unsigned char*>(data), length);
}

void VideoSink::handleDataAvailable(uint64_t timestamp, const std::shared_ptr<IoBuffer>& message,
                                    unsigned int payloadOffset) {
    // An offset equal to the size passes and gives the host a length of 0. A larger one would wrap
    // the unsigned subtraction below and point past the buffer; size 12 with offset 8 leaves 4
    // bytes.
    if (payloadOffset > message->size()) return;
    // The shared message travels with the raw pointer, so a host that needs the bytes after the
    // call can hold on to the message instead of copying them.
    mCallbacks->dataAvailableCallback(sessionId(), timestamp, message,
                                      message->begin() + payloadOffset,
                                      message->size() - payloadOffset);
}

void VideoSink::playbackStart(int sessionId) {
    mCallbacks->playbackStartCallback(sessionId);
}

void VideoSink::playbackStop(int sessionId) {
    mCallbacks->playbackStopCallback(sessionId);
}

int VideoSink::handleMediaConfiguration(int configurationIndex) {
    // The negative test comes first, so the cast to size_t only sees values from 0 up. With three
    // configurations, 0 to 2 pass and 3 is refused without a call to the host.
    if (configurationIndex < 0 ||
        static_cast<size_t>(configurationIndex) >= mConfigurations.size()) {
        return vesk::STATUS_INVALID_INPUT;
    }
    // The host gets the stored configuration by reference, without sink_value, which discovery
    // writes only on its own copies.
    mCallbacks->sourceVideoConfigurationCallback(configurationIndex,
                                                 *mConfigurations[configurationIndex]);
    return vesk::STATUS_SUCCESS;
}

bool VideoSink::handleVideoFocusRequest(const vesk::VideoFocusRequestNotification& request) {
    mCallbacks->videoFocusCallback(request.mode(), request.reason());  // Absent reason reads 0.
    return true;
}

bool VideoSink::handleUpdateUiConfigReply(const vesk::UpdateUiConfigReply& reply) {
    // A reply without a ui_config still reaches the host, as an empty default message, because the
    // generated getter returns a reference in either case.
    mCallbacks->uiConfigUpdatedCallback(reply.ui_config());
    return true;
}

bool VideoSink::handleActionTakenNotification(const vesk::ActionTakenNotification& notification) {
    mCallbacks->actionTakenNotificationCallback(notification.action_type());
    return true;
}

int VideoSink::getNumberOfConfigurations() const {
    return static_cast<int>(mConfigurations.size());
}

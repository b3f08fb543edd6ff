#pragma once

#include <cstdint>
#include <memory>

#include "IoBuffer.h"
#include "protos.pb.h"

// What the video sink calls on the host side, all on the transport's reader thread.
// The defaults form two chains an implementation may cut by overriding:
//   frames: shared-buffer dataAvailableCallback -> dataAvailableWithUiConfigCallback
//           -> byte dataAvailableCallback;
//   configuration cache: handleSetupCallback clears it, sourceVideoConfigurationCallback
//           refills it for the chosen configuration, uiConfigUpdatedCallback replaces it.
class IVideoSinkCallbacks {
public:
    IVideoSinkCallbacks() = default;
    virtual ~IVideoSinkCallbacks() = default;

    IVideoSinkCallbacks(const IVideoSinkCallbacks&) = delete;
    IVideoSinkCallbacks& operator=(const IVideoSinkCallbacks&) = delete;

    // Bare bytes of one frame; the default does nothing.
    virtual void dataAvailableCallback(int sessionId, uint64_t timestamp, unsigned char* data,
                                       unsigned int length);
    // The default forwards to the byte form.
    virtual void dataAvailableWithUiConfigCallback(int sessionId, uint64_t timestamp,
                                                   unsigned char* data, unsigned int length,
                                                   const vesk::UiConfig& uiConfig);
    // One frame inside the received buffer: `data` points into `buffer`, which the
    // reference keeps alive. The default forwards the bytes with the cached UI
    // configuration (the buffer reference is not passed on).
    virtual void dataAvailableCallback(int sessionId, uint64_t timestamp,
                                       const std::shared_ptr<IoBuffer>& buffer,
                                       unsigned char* data, unsigned int length);
    virtual int codecConfigCallback(unsigned char* data, unsigned int length) = 0;
    // 0 accepts the codec, anything else refuses it.
    virtual int setupCallback(int codecType) = 0;
    // The default clears the cached configuration index and asks setupCallback.
    virtual int handleSetupCallback(int codecType);
    virtual void playbackStartCallback(int sessionId) = 0;
    virtual void playbackStopCallback(int sessionId) = 0;
    virtual void sourceVideoConfigCallback(int configurationIndex) = 0;
    // The default caches the configuration's UI configuration when the index changed,
    // then reports the index through sourceVideoConfigCallback.
    virtual void sourceVideoConfigurationCallback(int configurationIndex,
                                                  const vesk::VideoConfiguration& configuration);
    // `reason` is 0 when the request carried none.
    virtual void videoFocusCallback(int focusMode, int reason) = 0;
    // The default replaces the cached UI configuration.
    virtual void uiConfigUpdatedCallback(const vesk::UiConfig& uiConfig);
    virtual void actionTakenNotificationCallback(vesk::ActionType action) = 0;

protected:
    int32_t mCachedConfigurationIndex = -1;  // Index whose ui_config is cached; -1 = none.
    vesk::UiConfig mCachedUiConfig;          // Handed on with every frame by the default chain.
};

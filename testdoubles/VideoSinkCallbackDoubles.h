#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IVideoSinkCallbacks.h"

// Answers what IVideoSinkCallbacks leaves open with nothing: every codec configuration and
// setup accepted, the default chains kept. Derive to act on the callbacks a caller watches.
class NullVideoSinkCallbacks : public IVideoSinkCallbacks {
public:
    int codecConfigCallback(unsigned char*, unsigned int) override { return 0; }
    int setupCallback(int) override { return 0; }
    void playbackStartCallback(int) override {}
    void playbackStopCallback(int) override {}
    void sourceVideoConfigCallback(int) override {}
    void videoFocusCallback(int, int) override {}
    void actionTakenNotificationCallback(vesk::ActionType) override {}
};

// Keeps the default chains and records, one line each, what reaches the host:
//   "bytes <session> <timestamp> [<hex>]", "ui [<serialized ui config hex>]", "codec [<hex>]",
//   "setup <codec>", "start <session>", "stop <session>", "config <index> cached <cached>",
//   "focus <mode> <reason>", "action <action>".
// For one thread: read the record on the thread that delivers.
class RecordingVideoSinkCallbacks : public IVideoSinkCallbacks {
public:
    void dataAvailableCallback(int sessionId, uint64_t timestamp, unsigned char* data,
                               unsigned int length) override;
    void dataAvailableWithUiConfigCallback(int sessionId, uint64_t timestamp, unsigned char* data,
                                           unsigned int length,
                                           const vesk::UiConfig& uiConfig) override;
    void dataAvailableCallback(int sessionId, uint64_t timestamp,
                               const std::shared_ptr<IoBuffer>& buffer, unsigned char* data,
                               unsigned int length) override;
    int codecConfigCallback(unsigned char* data, unsigned int length) override;
    int setupCallback(int codecType) override;
    void playbackStartCallback(int sessionId) override;
    void playbackStopCallback(int sessionId) override;
    void sourceVideoConfigCallback(int index) override;
    void videoFocusCallback(int focusMode, int reason) override;
    void actionTakenNotificationCallback(vesk::ActionType action) override;

    int cachedIndex() const { return mCachedConfigurationIndex; }

    std::vector<std::string> events;       // What reached the host, in order.
    int setupResult = 0;                   // setupCallback's answer.
    int codecConfigResult = 0;             // codecConfigCallback's answer.
    std::shared_ptr<IoBuffer> lastBuffer;  // Buffer of the last shared-buffer frame.
    unsigned char* lastData = nullptr;     // Its data pointer.
    unsigned int lastLength = 0;           // Its length.
};

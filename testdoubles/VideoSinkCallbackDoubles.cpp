/*
 * Turns video sink callbacks into text events, so a test can compare the order and arguments of
 * calls in one vector. The overloads that carry a UI configuration or a shared buffer note their
 * extra arguments and then hand over to the base class, whose default forwarding stays under test.
 * The setup and codec configuration callbacks answer with values the test can preset.
 */
#include "VideoSinkCallbackDoubles.h"

#include "Hex.h"

void RecordingVideoSinkCallbacks::dataAvailableCallback(int sessionId, uint64_t timestamp,
                                                        unsigned char* data, unsigned int length) {
    events.push_back("bytes " + std::to_string(sessionId) + " " + std::to_string(timestamp) + " [" +
                     toHex(data, length) + "]");
}

void RecordingVideoSinkCallbacks::dataAvailableWithUiConfigCallback(
    int sessionId, uint64_t timestamp, unsigned char* data, unsigned int length,
    const vesk::UiConfig& uiConfig) {
    // Recorded before the base call, so the "ui" event precedes whatever the forwarding adds.
    events.push_back("ui [" + toHex(uiConfig.SerializeAsString()) + "]");
    IVideoSinkCallbacks::dataAvailableWithUiConfigCallback(sessionId, timestamp, data, length,
                                                           uiConfig);
}

void RecordingVideoSinkCallbacks::dataAvailableCallback(int sessionId, uint64_t timestamp,
                                                        const std::shared_ptr<IoBuffer>& buffer,
                                                        unsigned char* data, unsigned int length) {
    // Holding the shared pointer keeps the buffer alive after the call. No event is added here;
    // the frame's text comes from the overload the base forwards to.
    lastBuffer = buffer;
    lastData = data;
    lastLength = length;
    IVideoSinkCallbacks::dataAvailableCallback(sessionId, timestamp, buffer, data, length);
}

int RecordingVideoSinkCallbacks::codecConfigCallback(unsigned char* data, unsigned int length) {
    events.push_back("codec [" + toHex(data, length) + "]");
    return codecConfigResult;
}

int RecordingVideoSinkCallbacks::setupCallback(int codecType) {
    events.push_back("setup " + std::to_string(codecType));
    return setupResult;
}

void RecordingVideoSinkCallbacks::playbackStartCallback(int sessionId) {
    events.push_back("start " + std::to_string(sessionId));
}

void RecordingVideoSinkCallbacks::playbackStopCallback(int sessionId) {
    events.push_back("stop " + std::to_string(sessionId));
}

void RecordingVideoSinkCallbacks::sourceVideoConfigCallback(int index) {
    // The cached index is read at the moment of the call, so the event shows its value as the host
    // would see it then.
    events.push_back("config " + std::to_string(index) + " cached " +
                     std::to_string(mCachedConfigurationIndex));
}

void RecordingVideoSinkCallbacks::videoFocusCallback(int focusMode, int reason) {
    events.push_back("focus " + std::to_string(focusMode) + " " + std::to_string(reason));
}

void RecordingVideoSinkCallbacks::actionTakenNotificationCallback(vesk::ActionType action) {
    events.push_back("action " + std::to_string(action));
}

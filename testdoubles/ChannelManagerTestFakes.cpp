/*
 * Copies each routed message, control payload and error status into lists under one lock and
 * answers with the result the test has set. The readers return copies and clear nothing, so a
 * second call repeats the earlier entries.
 */
#include "ChannelManagerTestFakes.h"

#include <algorithm>
#include <cstring>

int RecordingRouter::routeMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message) {
    std::lock_guard<std::mutex> hold(mLock);
    // The bytes are copied out of the buffer, so the record does not change if the message is
    // modified or released later.
    mMessages.push_back({channel, std::string(reinterpret_cast<const char*>(message->begin()),
                                              message->size())});
    return messageResult;
}

int RecordingRouter::routeChannelControlMsg(const std::shared_ptr<Frame>& frame, void* payload,
                                            unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    mControl.push_back({frame->channel, std::string(static_cast<const char*>(payload), length)});
    return controlResult;
}

void RecordingRouter::unrecoverableError(vesk::MessageStatus status) {
    std::lock_guard<std::mutex> hold(mLock);
    mErrors.push_back(status);
}

std::vector<RecordingRouter::Routed> RecordingRouter::messages() {
    std::lock_guard<std::mutex> hold(mLock);
    return mMessages;
}

std::vector<RecordingRouter::Routed> RecordingRouter::controlMessages() {
    std::lock_guard<std::mutex> hold(mLock);
    return mControl;
}

std::vector<int> RecordingRouter::errors() {
    std::lock_guard<std::mutex> hold(mLock);
    return mErrors;
}

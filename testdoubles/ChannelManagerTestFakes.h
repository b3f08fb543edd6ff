#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "MessageRouter.h"
#include "PassThroughTlsWrapper.h"

// MessageRouter that records what the channel manager hands it.
class RecordingRouter : public MessageRouter {
public:
    struct Routed {
        uint8_t channel;
        std::string bytes;  // The message window, or the control frame's payload.
    };

    int routeMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message) override;
    int routeChannelControlMsg(const std::shared_ptr<Frame>& frame, void* payload,
                               unsigned int length) override;
    void unrecoverableError(vesk::MessageStatus status) override;

    std::vector<Routed> messages();
    std::vector<Routed> controlMessages();
    std::vector<int> errors();

    int messageResult = 0;  // What routeMessage returns.
    int controlResult = 0;  // What routeChannelControlMsg returns.

private:
    std::mutex mLock;                 // Guards the records (reader and writer threads).
    std::vector<Routed> mMessages;    // routeMessage calls.
    std::vector<Routed> mControl;     // routeChannelControlMsg calls.
    std::vector<int> mErrors;         // unrecoverableError statuses.
};

#pragma once

#include <string>

#include "IPhoneServiceHandler.h"

namespace testphone {

// What the phone reports on the status channels: a call list on the phone status channel,
// a playback status and its metadata on the media playback channel, a navigation status,
// a turn and its distance on the navigation channel. Each goes out once, when its channel
// opens.
class StatusScenario : public IPhoneServiceHandler {
public:
    StatusScenario() = default;

    void onChannelOpened(PhoneLink& link, const PhoneChannel& channel) override;
    bool onMessage(PhoneLink& link, const PhoneChannel& channel, uint16_t type,
                   const std::string& body) override;
    std::string summary() const override;

    int callsSent() const { return mCalls; }
    int mediaSent() const { return mMedia; }
    int navigationSent() const { return mNavigation; }

private:
    int mCalls = 0;       // Call entries sent.
    int mMedia = 0;       // Playback status and metadata messages sent.
    int mNavigation = 0;  // Navigation messages sent.
    int mReplies = 0;     // Messages from the head unit on these channels.
};

}  // namespace testphone

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IPhoneServiceHandler.h"
#include "wifi_projection.pb.h"

namespace testphone {

struct WifiProjectionRecord {
    uint8_t channel = 0;
    std::vector<vesk::WifiCredentialsResponse> responses;  // In arrival order.
    std::string error;  // First rule the head unit broke; empty when none.
};

// Asks for the car's Wi-Fi credentials `requests` times once the channel is open, each
// request after the previous answer.
class WifiProjectionScenario : public IPhoneServiceHandler {
public:
    explicit WifiProjectionScenario(int requests = 1) : mRequests(requests) {}

    void onChannelOpened(PhoneLink& link, const PhoneChannel& channel) override;
    bool onMessage(PhoneLink& link, const PhoneChannel& channel, uint16_t type,
                   const std::string& body) override;
    bool isDone() const override;
    std::string summary() const override;

    // Read after the session, or from the phone's thread.
    const WifiProjectionRecord& record() const { return mRecord; }

private:
    void request(PhoneLink& link);

    const int mRequests;           // Requests to send in all.
    WifiProjectionRecord mRecord;  // Filled as the session runs.
    bool mActive = false;          // A Wi-Fi projection channel was opened.
    int mSent = 0;                 // Requests sent so far.
};

}  // namespace testphone

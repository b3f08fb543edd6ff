/*
 * Drives a credentials exchange as a chain of callbacks. Opening the channel sends the first
 * request, and each response that parses is recorded and triggers the next until the count is
 * reached. A parse failure breaks the chain and ends the scenario.
 */
#include "WifiProjectionScenario.h"

#include "PhoneLink.h"

namespace testphone {

void WifiProjectionScenario::onChannelOpened(PhoneLink& link, const PhoneChannel& channel) {
    // Later openings are ignored, so the recorded channel id stays that of the first.
    if (mActive) return;
    mActive = true;
    mRecord.channel = channel.id;
    request(link);
}

bool WifiProjectionScenario::onMessage(PhoneLink& link, const PhoneChannel& channel, uint16_t type,
                                       const std::string& body) {
    if (channel.id != mRecord.channel || type != vesk::WIFI_MESSAGE_CREDENTIALS_RESPONSE) {
        return false;
    }
    vesk::WifiCredentialsResponse response;
    if (!response.ParseFromString(body)) {
        // Only the first error is kept. Returning true still claims the message as handled.
        if (mRecord.error.empty()) mRecord.error = "credentials response does not parse";
        link.log("wifi: credentials response does not parse");
        return true;
    }
    mRecord.responses.push_back(response);
    // The passphrase stays out of the log.
    link.log("wifi: credentials for network \"" + response.ssid() + "\", " +
             std::to_string(response.supported_channels_size()) + " channels");
    // With mRequests 2, the first response sees mSent 1 and asks again; the second sees 2 and
    // stops.
    if (mSent < mRequests) request(link);
    return true;
}

bool WifiProjectionScenario::isDone() const {
    // A scenario whose channel never opened counts as done.
    return !mActive || !mRecord.error.empty() ||
           mRecord.responses.size() >= static_cast<size_t>(mRequests);
}

std::string WifiProjectionScenario::summary() const {
    if (!mActive) return std::string();
    std::string out =
        "wifi: " + std::to_string(mRecord.responses.size()) + " credentials responses";
    if (!mRecord.error.empty()) out += ", error: " + mRecord.error;
    return out;
}

void WifiProjectionScenario::request(PhoneLink& link) {
    // Incremented before logging, so requests are numbered from 1.
    ++mSent;
    link.log("wifi: credentials request " + std::to_string(mSent));
    link.sendMessage(mRecord.channel, vesk::WIFI_MESSAGE_CREDENTIALS_REQUEST,
                     vesk::WifiCredentialsRequest());
}

}  // namespace testphone

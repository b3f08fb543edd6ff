#pragma once

#include <cstdint>
#include <string>

#include "IPhoneServiceHandler.h"
#include "navigation_status.pb.h"

namespace testphone {

// What the phone sends once the navigation status channel is open, in this order.
struct NavigationStatusScenarioConfig {
    vesk::NavigationStatus status;
    vesk::NavigationNextTurnEvent turn;
    vesk::NavigationNextTurnDistanceEvent distance;
    vesk::NavigationState state;
    vesk::NavigationCurrentPosition position;
};

struct NavigationStatusRecord {
    uint8_t channel = 0;
    int starts = 0;     // INSTRUMENT_CLUSTER_START messages received.
    int stops = 0;      // INSTRUMENT_CLUSTER_STOP messages received.
    std::string error;  // First rule the head unit broke; empty when none.
};

// Waits for the head unit's instrument-cluster start, then sends route guidance.
class NavigationStatusScenario : public IPhoneServiceHandler {
public:
    explicit NavigationStatusScenario(NavigationStatusScenarioConfig config)
        : mConfig(std::move(config)) {}

    void onChannelOpened(PhoneLink& link, const PhoneChannel& channel) override;
    bool onMessage(PhoneLink& link, const PhoneChannel& channel, uint16_t type,
                   const std::string& body) override;
    bool isDone() const override;
    std::string summary() const override;

    // Read after the session, or from the phone's thread.
    const NavigationStatusRecord& record() const { return mRecord; }

private:
    const NavigationStatusScenarioConfig mConfig;  // As given.
    NavigationStatusRecord mRecord;                // Filled as the session runs.
    bool mActive = false;                          // A navigation channel was opened.
};

}  // namespace testphone

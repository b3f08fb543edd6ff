#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "IPhoneServiceHandler.h"
#include "input.pb.h"

namespace testphone {

struct InputScenarioConfig {
    std::vector<int> keycodes;        // Bound as soon as the channel is open.
    std::vector<int> feedbackEvents;  // Sent once the binding was answered.
    int reports = 0;                  // Input reports to wait for before the phone may finish.
};

struct InputRecord {
    uint8_t channel = 0;
    bool bindingAnswered = false;
    int bindingStatus = 1;                   // Key binding response status; 1 until it arrived.
    std::vector<vesk::InputReport> reports;  // In arrival order.
    std::string error;                       // First rule the head unit broke; empty when none.
};

// Binds key codes on the input channel, optionally sends input feedback, and collects the
// head unit's input reports.
class InputScenario : public IPhoneServiceHandler {
public:
    explicit InputScenario(InputScenarioConfig config) : mConfig(std::move(config)) {}

    void onChannelOpened(PhoneLink& link, const PhoneChannel& channel) override;
    bool onMessage(PhoneLink& link, const PhoneChannel& channel, uint16_t type,
                   const std::string& body) override;
    bool isDone() const override;
    std::string summary() const override;

    // Read after the session, or from the phone's thread.
    const InputRecord& record() const { return mRecord; }

private:
    void fail(PhoneLink& link, const std::string& why);

    const InputScenarioConfig mConfig;  // As given.
    InputRecord mRecord;                // Filled as the session runs.
    bool mActive = false;               // An input channel was opened.
};

}  // namespace testphone

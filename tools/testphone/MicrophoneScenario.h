#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IPhoneServiceHandler.h"

namespace testphone {

struct MicrophoneScenarioConfig {
    int maxUnacked = 3;      // Offered in the open request.
    int blocks = 10;         // Blocks to take before closing.
    int ackDelayMs = 5;      // Each block is acknowledged this long after it arrived.
    int idleCloseMs = 3000;  // Closes early when no block came for this long after opening.
};

struct MicrophoneRecord {
    uint8_t channel = 0;
    bool opened = false;                // Open response with status 0 arrived.
    int openStatus = 1;                 // Its status; 1 until it arrived.
    bool openHadSessionId = false;
    int sessionId = -1;
    int received = 0;                   // Data messages before the close request.
    int receivedAfterClose = 0;         // Data messages already on the way at the close.
    std::vector<size_t> sizes;          // Body length of each data message (after the type).
    std::vector<uint64_t> timestamps;   // Timestamp of each data message.
    std::string firstBlock;             // Media bytes of the first block.
    int acked = 0;                      // Blocks acknowledged.
    int maxOutstanding = 0;             // Most blocks received but not acknowledged at once.
    bool closed = false;                // Close response arrived.
    int closeStatus = 1;
    std::string error;                  // First rule the head unit broke; empty when none.
};

// Opens the head unit's microphone, acknowledges every block after a delay, closes it after
// the configured number of blocks and checks the head unit never runs ahead of the window.
class MicrophoneScenario : public IPhoneServiceHandler {
public:
    explicit MicrophoneScenario(MicrophoneScenarioConfig config) : mConfig(config) {}

    void onChannelOpened(PhoneLink& link, const PhoneChannel& channel) override;
    bool onMessage(PhoneLink& link, const PhoneChannel& channel, uint16_t type,
                   const std::string& body) override;
    bool isDone() const override { return !mActive || mRecord.closed || !mRecord.error.empty(); }
    std::string summary() const override;

    MicrophoneRecord record() const { return mRecord; }

private:
    void fail(PhoneLink& link, const std::string& why);
    void onData(PhoneLink& link, const std::string& body);
    void scheduleAck(PhoneLink& link);
    void sendClose(PhoneLink& link);
    // Closes when no block arrived since `received` was counted.
    void scheduleIdleCheck(PhoneLink& link, int received);

    const MicrophoneScenarioConfig mConfig;  // As given.
    MicrophoneRecord mRecord;                // Filled as the session runs.
    bool mActive = false;                    // A microphone channel was opened.
    bool mCloseSent = false;                 // The close request went out.
    int mOutstanding = 0;                    // Received, not yet acknowledged.
};

}  // namespace testphone

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IControllerCallbacks.h"
#include "VeskReceiver.h"

// A real receiver without a transport for adapter tests: initialised, authenticated
// through a pass-through TLS wrapper (so encrypted messages read back as plaintext), no
// ping service. Feeds messages through the real router and reads back what the receiver
// would write:
//   ReceiverHarness h; LinuxInputSource input(h.receiver, 2, 800, 480); input.init();
//   h.open(2, 3); h.deliver(3, type, "08 01"); h.sent(3);
class ReceiverHarness {
public:
    // `callbacks` null: no-op controller callbacks.
    explicit ReceiverHarness(std::shared_ptr<IControllerCallbacks> callbacks = nullptr);
    ~ReceiverHarness();

    // Opens `channel` for the registered `serviceId`; the open's status. The open
    // response is not kept.
    int open(uint8_t serviceId, uint8_t channel);
    // Routes the 2-byte type and the body on `channel`; the router's result.
    int deliver(uint8_t channel, uint16_t type, const std::string& bodyHex);
    // "hex" of every message queued on `channel` since the last call, oldest first
    // (channel-control frames left out). Single-frame messages only.
    std::vector<std::string> sent(uint8_t channel);
    // Discovery entries of the registered endpoints, serialised, as hex.
    std::string discoveryHex();

    std::shared_ptr<VeskReceiver> receiver;  // Shared with the adapters under test.

private:
    void drainUntilMarker(uint8_t channel);

    std::map<uint8_t, std::vector<std::string>> mSent;  // Read but not yet asked for.
};

/*
 * Turns queued messages into comparable text and builds typed message bytes from hex.
 */
#include "EndpointWire.h"

#include "Hex.h"

std::vector<std::string> sentMessages(const RecordingChannelManager& channels) {
    std::vector<std::string> out;
    for (const RecordingChannelManager::Sent& s : channels.sent()) {
        out.push_back(std::to_string(s.channel) + (s.encrypted ? "" : " plain") +
                      (s.control ? " control" : "") + ": " + toHex(s.bytes));
    }
    return out;
}

std::string typedHex(uint16_t type, const std::string& bodyHex) {
    // High byte first: type 0x8001 with body "08 00" gives the bytes 80 01 08 00.
    std::string bytes(1, static_cast<char>(type >> 8));
    bytes += static_cast<char>(type & 0xff);
    return bytes + fromHex(bodyHex);
}

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RecordingChannelManager.h"

// "channel: hex" of every message queued so far, oldest first; " plain" marks an unencrypted
// one and " control" a channel-control frame.
std::vector<std::string> sentMessages(const RecordingChannelManager& channels);

// The 2-byte big-endian type followed by the bytes of `bodyHex`.
std::string typedHex(uint16_t type, const std::string& bodyHex);

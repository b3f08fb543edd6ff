#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/message_lite.h>

#include "IoBuffer.h"
#include "MiravoSettings.h"
#include "wifi_discovery.pb.h"

namespace libmiravo {

// Largest payload a frame's 2-byte length can announce.
constexpr size_t kMaxSetupPayload = 65535;

// Resets `buffer` to one frame: the payload length and `type` big-endian, then the serialised
// `message`. False (logged) when the message does not fit the length field or does not
// serialise.
bool marshallProto(uint16_t type, const google::protobuf::MessageLite* message, IoBuffer* buffer);

// The head unit's three messages.
wifi_discovery::WifiVersionRequest makeVersionRequest(const MiravoSettings& settings);
wifi_discovery::WifiStartRequest makeStartRequest(const std::string& ip, int port);
wifi_discovery::WifiInfoResponse makeInfoResponse(const std::string& ssid,
                                                  const std::string& passphrase,
                                                  const std::string& bssid);

}  // namespace libmiravo

/*
 * Fills the protobuf messages the head unit sends during wireless setup and packs a message into
 * one length-prefixed frame. The make functions return messages by value, and marshallProto alone
 * lays out the header. No state is kept between calls.
 */
#include "RfcommFrames.h"

#include "VeskLog.h"

namespace libmiravo {

bool marshallProto(uint16_t type, const google::protobuf::MessageLite* message, IoBuffer* buffer) {
    // Measured before the buffer is touched, so a message that is too long leaves the caller's
    // buffer as it was.
    size_t size = message->ByteSizeLong();
    if (size > kMaxSetupPayload) {
        veskLog("rfcomm frame type %u: payload of %zu bytes exceeds %zu, not sent", type, size,
                kMaxSetupPayload);
        return false;
    }
    // The limit above keeps this at 65539 at most, well inside unsigned int.
    buffer->reset(static_cast<unsigned int>(size + 4));
    uint8_t* frame = buffer->begin();
    // The length counts the payload without these 4 bytes: a 300-byte payload is 0x012C, sent as
    // 01 2C.
    frame[0] = static_cast<uint8_t>(size >> 8);
    frame[1] = static_cast<uint8_t>(size);
    frame[2] = static_cast<uint8_t>(type >> 8);
    frame[3] = static_cast<uint8_t>(type);
    return message->SerializeToArray(frame + 4, static_cast<int>(size));
}

wifi_discovery::WifiVersionRequest makeVersionRequest(const MiravoSettings& s) {
    wifi_discovery::WifiVersionRequest request;
    request.set_major_version(wifi_discovery::PROTOCOL_MAJOR_VERSION);
    request.set_minor_version(wifi_discovery::PROTOCOL_MINOR_VERSION);
    request.set_supported_wifi_channel_type(wifi_discovery::CHANNELS_5GHZ_ONLY);
    // One channel is listed, the configured one; the channel type above is fixed and does not
    // depend on it.
    request.add_supported_channels(s.mChannel);
    common::HeadUnitInfo* info = request.mutable_headunit_info();
    info->set_car_manufacturer(s.mCarManufacturer);
    info->set_car_model(s.mCarModel);
    info->set_car_year(s.mCarYear);
    info->set_car_id(s.mCarId);
    info->set_hu_manufacturer(s.mHuManufacturer);
    info->set_hu_model(s.mHuModel);
    info->set_hu_sw_build(s.mHuSwBuild);
    info->set_hu_sw_version(s.mHuSwVersion);
    return request;
}

wifi_discovery::WifiStartRequest makeStartRequest(const std::string& ip, int port) {
    wifi_discovery::WifiStartRequest request;
    request.set_ip_address(ip);
    request.set_port(port);
    request.set_start_request_reason(wifi_discovery::AUTO_LAUNCH);
    return request;
}

wifi_discovery::WifiInfoResponse makeInfoResponse(const std::string& ssid,
                                                  const std::string& passphrase,
                                                  const std::string& bssid) {
    wifi_discovery::WifiInfoResponse response;
    response.set_ssid(ssid);
    response.set_password(passphrase);
    response.set_bssid(bssid);
    return response;
}

}  // namespace libmiravo

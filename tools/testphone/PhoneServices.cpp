/*
 * Turns protocol values into kinds and readable names for logs and summaries. serviceKindOf()
 * classifies a discovery entry by the descriptor it carries, serviceKindName() gives the fixed
 * text of a kind, and serviceLabel() builds on both to tell media sinks apart. controlTypeName()
 * stands by itself and names control-channel message types. The functions keep no state, so they
 * can be called in any order and from any thread.
 */
#include "PhoneServices.h"

namespace testphone {

// Tests one descriptor after another and stops at the first hit, so the order of the lines decides
// when an entry carries more than one: with both a sensor source and a radio descriptor it counts
// as a sensor source. A new kind needs a line here as well as one in serviceKindName().
ServiceKind serviceKindOf(const vesk::Service& s) {
    if (s.has_sensor_source_service()) return ServiceKind::SensorSource;
    if (s.has_media_sink_service()) return ServiceKind::MediaSink;
    if (s.has_input_source_service()) return ServiceKind::InputSource;
    if (s.has_media_source_service()) return ServiceKind::MediaSource;
    if (s.has_bluetooth_service()) return ServiceKind::Bluetooth;
    if (s.has_radio_service()) return ServiceKind::Radio;
    if (s.has_navigation_status_service()) return ServiceKind::NavigationStatus;
    if (s.has_media_playback_service()) return ServiceKind::MediaPlayback;
    if (s.has_phone_status_service()) return ServiceKind::PhoneStatus;
    if (s.has_media_browser_service()) return ServiceKind::MediaBrowser;
    if (s.has_vendor_extension_service()) return ServiceKind::VendorExtension;
    if (s.has_generic_notification_service()) return ServiceKind::GenericNotification;
    if (s.has_wifi_projection_service()) return ServiceKind::WifiProjection;
    return ServiceKind::Unknown;
}

// Returns string literals, so the pointer stays valid for the whole run and the caller frees
// nothing.
const char* serviceKindName(ServiceKind kind) {
    switch (kind) {
        case ServiceKind::SensorSource: return "sensor source";
        case ServiceKind::MediaSink: return "media sink";
        case ServiceKind::InputSource: return "input source";
        case ServiceKind::MediaSource: return "media source";
        case ServiceKind::Bluetooth: return "bluetooth";
        case ServiceKind::Radio: return "radio";
        case ServiceKind::NavigationStatus: return "navigation status";
        case ServiceKind::MediaPlayback: return "media playback status";
        case ServiceKind::PhoneStatus: return "phone status";
        case ServiceKind::MediaBrowser: return "media browser";
        case ServiceKind::VendorExtension: return "vendor extension";
        case ServiceKind::GenericNotification: return "generic notification";
        case ServiceKind::WifiProjection: return "wifi projection";
        // Listed instead of a default label, which lets compilers that check enum switches point
        // out a kind added without a name. It leaves the switch for the shared return below.
        case ServiceKind::Unknown: break;
    }
    return "unknown";
}

std::string serviceLabel(const vesk::Service& service) {
    const ServiceKind kind = serviceKindOf(service);
    // Media sinks are the one kind that needs a closer look; the others are labelled by their
    // plain kind name.
    if (kind != ServiceKind::MediaSink) return serviceKindName(kind);
    const vesk::MediaSinkService& sink = service.media_sink_service();
    // Video configurations decide first, so audio_type is looked at only for a sink without any. A
    // sink with one video configuration is a "video sink" whatever its audio type says.
    if (sink.video_configs_size() > 0) return "video sink";
    std::string stream;
    switch (sink.audio_type()) {
        case vesk::AUDIO_STREAM_GUIDANCE: stream = "guidance"; break;
        case vesk::AUDIO_STREAM_SYSTEM_AUDIO: stream = "system"; break;
        case vesk::AUDIO_STREAM_MEDIA: stream = "media"; break;
        case vesk::AUDIO_STREAM_TELEPHONY: stream = "telephony"; break;
    }
    return stream + " audio sink";
}

// The cases are decimal, while the summary prints the error types as hex bytes: 255 is 00 FF, 4095
// is 0F FF and 65535 is FF FF.
std::string controlTypeName(uint16_t type) {
    switch (type) {
        case 1: return "VERSION_REQUEST";
        case 2: return "VERSION_RESPONSE";
        case 3: return "ENCAPSULATED_SSL";
        case 4: return "AUTH_COMPLETE";
        case 5: return "SERVICE_DISCOVERY_REQUEST";
        case 6: return "SERVICE_DISCOVERY_RESPONSE";
        case 7: return "CHANNEL_OPEN_REQUEST";
        case 8: return "CHANNEL_OPEN_RESPONSE";
        case 9: return "CHANNEL_CLOSE_NOTIFICATION";
        case 11: return "PING_REQUEST";
        case 12: return "PING_RESPONSE";
        case 13: return "NAV_FOCUS_REQUEST";
        case 14: return "NAV_FOCUS_NOTIFICATION";
        case 15: return "BYEBYE_REQUEST";
        case 16: return "BYEBYE_RESPONSE";
        case 17: return "VOICE_SESSION_NOTIFICATION";
        case 18: return "AUDIO_FOCUS_REQUEST";
        case 19: return "AUDIO_FOCUS_NOTIFICATION";
        case 20: return "CAR_CONNECTED_DEVICES_REQUEST";
        case 21: return "CAR_CONNECTED_DEVICES_RESPONSE";
        case 22: return "USER_SWITCH_REQUEST";
        case 23: return "BATTERY_STATUS_NOTIFICATION";
        case 24: return "CALL_AVAILABILITY_STATUS";
        case 25: return "USER_SWITCH_RESPONSE";
        case 26: return "SERVICE_DISCOVERY_UPDATE";
        case 255: return "UNEXPECTED_MESSAGE";
        case 4095: return "INTERNAL_ERROR";
        case 65535: return "FRAMING_ERROR";
        // Numbers without a name still give usable text: 10 is not in the list and becomes "type
        // 10".
        default: return "type " + std::to_string(type);
    }
}

}  // namespace testphone

#pragma once

#include <cstdint>
#include <string>

#include "protos.pb.h"

namespace testphone {

// The kind of a service in the head unit's discovery response, by the descriptor it
// carries.
enum class ServiceKind {
    Unknown,
    SensorSource,
    MediaSink,
    InputSource,
    MediaSource,
    Bluetooth,
    Radio,
    NavigationStatus,
    MediaPlayback,
    PhoneStatus,
    MediaBrowser,
    VendorExtension,
    GenericNotification,
    WifiProjection,
};

// The first descriptor present, in field order; Unknown when there is none.
ServiceKind serviceKindOf(const vesk::Service& service);
const char* serviceKindName(ServiceKind kind);
// The kind, told apart further where one kind has several faces: "video sink",
// "media audio sink", ...
std::string serviceLabel(const vesk::Service& service);

// One channel the phone opened (or asked to open) for a service.
struct PhoneChannel {
    uint8_t id = 0;
    int serviceId = -1;
    ServiceKind kind = ServiceKind::Unknown;
    vesk::Service service;   // The discovery entry of the service.
    int openStatus = 1;      // ChannelOpenResponse status; 1 while unanswered.
    bool answered = false;
};

// Name of a control-channel message type, or "type N".
std::string controlTypeName(uint16_t type);

}  // namespace testphone

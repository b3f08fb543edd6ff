// The radio, generic notification and vendor-extension endpoints (and the verification
// extension when it is built) fed hostile messages through the real router, with host
// callbacks that answer through the endpoints' senders.
//
// Input: records [op][length u16][length bytes]:
//   op % 8 = 0..3  route the bytes on the radio, notification, vendor or verification channel
//            4     close and reopen the channel picked by the first byte
//            5     a radio sender, picked and filled from the bytes
//            6     a notification sender with the bytes as data
//            7     the vendor extension sends the bytes
// Every message the endpoints queue must be one their channel may carry, complete where it is
// typed; the vendor callbacks must see exactly the routed window.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "NamedVendorExtension.h"
#include "NotificationEndpoint.h"
#include "RadioEndpoint.h"
#include "RecordingChannelManager.h"
#include "VendorExtension.h"
#include "notification.pb.h"
#include "protos.pb.h"
#include "radio.pb.h"
#ifdef VESK_VERIFICATION_EXTENSION
#include "VeskVerificationVendorExtension.h"
#include "VeskVerificationVendorExtensionCallbackRouter.h"
#include "verification.pb.h"
#endif

namespace {

// The numbers stand in the same order as the channel and endpoint lists in the test entry point,
// so ops 0 to 3 and the indexes picked there land on matching pairs. Renumbering is harmless;
// reordering one list alone is not.
constexpr uint8_t kRadioChannel = 1;
constexpr uint8_t kNotificationChannel = 2;
constexpr uint8_t kVendorChannel = 3;
constexpr uint8_t kVerificationChannel = 4;
// Bounds the work one input can cause; bytes after the 512th record are ignored.
constexpr size_t kMaxRecords = 512;

// Non-null only while routeMessage runs. It borrows from the shared pointer held by the record
// loop, so it must be cleared before that pointer goes out of scope.
const IoBuffer* gRouted = nullptr;  // The message being routed.

// Statuses the callbacks and senders draw from; 7 and -251 are not for hosts to give.
const int kStatuses[] = {0, -19, -21, -22, -253, -7, 7, -251};
// Takes any byte, since the remainder keeps the index inside the table of eight: 9 gives index 1
// and so -19, 255 gives index 7 and so -251.
int statusFrom(uint8_t byte) {
    return kStatuses[byte % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
}

// Several of these callbacks send a response before they return, so the endpoint's senders run
// while it is still handling the request. The response status and the returned status are separate
// values and may disagree.
class RadioCallbacks : public IRadioCallbacks {
public:
    explicit RadioCallbacks(RadioEndpoint* radio) : mRadio(radio) {}

    // The filled state carries raw pointers to the station metadata, which the caller reads after
    // this returns. That is why the three structs are static: locals would leave it with dangling
    // pointers.
    void getRadioStateCallback(RadioStateStruct* state) override {
        static const RdsDataStruct rds{{1, -2}, 3, "ps", 5, "", "rt", 4, true, false};
        static const HdRadioDataStruct hd;
        static const StationMetaDataStruct meta{1, 2, &rds, &hd};
        state->flag1 = true;
        // Cycles through -1, 0 and 1. With mCount at 8 this gives 1, and the station type below
        // becomes 8 % 7 = 1. Reading the state does not advance mCount; only answer() does.
        state->flag2 = mCount % 3 - 1;
        state->activeRadioId = mCount;
        state->currentStation = {static_cast<int>(mCount % 7), 101100, 0, &meta};
        // A station without metadata, next to the current station that has it, so both pointer
        // cases get encoded.
        state->stations = {{0, 531, 1, nullptr}};
        state->presetLists = {{"", {1}, {{1, 88, 0}}}};
    }
    int tuneToStationCallback(int radioId, int, int) override { return answer(radioId); }
    int stepChannelCallback(int radioId, bool, bool) override { return answer(radioId); }
    int seekStationCallback(int radioId, bool, bool) override { return answer(radioId); }
    // The sent and the returned status come from the same low byte, so here they agree: radio id 1
    // sends -19 and returns -19.
    int scanStationsCallback(int radioId, bool, bool flag, bool) override {
        mRadio->sendScanStationsResponse(statusFrom(static_cast<uint8_t>(radioId)), radioId, flag);
        return answer(radioId);
    }
    int cancelRadioOperationsCallback(int radioId) override { return answer(radioId); }
    // Reports success to the peer whatever is returned afterwards. With radio id 3 the response
    // carries 0 while the callback returns -22.
    int configureChannelSpacingCallback(int radioId, int spacing) override {
        mRadio->sendConfigureChannelSpacingResponse(0, radioId, spacing);
        return answer(radioId);
    }
    int muteRadioCallback(int radioId, bool mute) override {
        mRadio->sendMuteRadioResponse(0, radioId, mute);
        return answer(radioId);
    }
    int selectActiveRadioCallback(int radioId) override { return answer(radioId); }
    // Feeds the encoder extreme doubles, a huge value and negative zero, together with ids that
    // may be negative. The integer division truncates, so id 3 gives 1.
    int getTrafficUpdateCallback(int radioId) override {
        mRadio->sendGetTrafficUpdateResponse(0, radioId, {{radioId, radioId / 2, 1e300, -0.0}});
        return answer(radioId);
    }
    // The remainder keeps the sign of the id, so the station type ranges from -7 to 7 and can be
    // negative.
    int getProgramListCallback(int radioId) override {
        mRadio->sendGetProgramListResponse(0, radioId, true, {{radioId % 8, radioId, 0, nullptr}});
        return answer(radioId);
    }
    // The request has no radio id to draw on here, so its serialized size picks the status: 9
    // bytes give -19.
    int radioSourceCallback(const vesk::RadioSourceRequest& request) override {
        return answer(static_cast<int>(request.ByteSizeLong()));
    }

private:
    // Counts the callback so that the next state query reports different values, then keeps only
    // the low byte of the seed: 257 becomes 1 and yields -19.
    int answer(int seed) {
        ++mCount;
        return statusFrom(static_cast<uint8_t>(seed));
    }

    RadioEndpoint* const mRadio;  // Unowned.
    int mCount = 0;               // Callbacks so far.
};

class NotificationCallbacks : public INotificationCallbacks {
public:
    explicit NotificationCallbacks(NotificationEndpoint* endpoint) : mEndpoint(endpoint) {}
    void notificationSubscriptionCallback(bool) override {}
    // Sends the received fields straight back out, so checkSent later parses a message built from
    // hostile text, id and data. The send result is ignored because without a subscription the
    // sender answers -5.
    void notificationCallback(const std::string& text, bool hasId, const std::string& id,
                              bool hasData, const uint8_t* data, uint32_t length) override {
        // Only one direction is a rule: absent data must have length 0, while data that is present
        // may still be empty.
        fuzz::check(hasData || length == 0, "notification data without presence");
        fuzz::touch(data, length);
        mEndpoint->sendNotification(text, hasId, id, hasData, data, length);
    }
    void notificationAckCallback(const std::string& id) override { mEndpoint->ackNotification(id); }

private:
    NotificationEndpoint* const mEndpoint;  // Unowned.
};

class VendorCallbacks : public IVendorExtensionCallbacks {
public:
    explicit VendorCallbacks(VendorExtension* extension) : mExtension(extension) {}
    // Compares addresses, not contents, so the extension must hand on the routed buffer itself; a
    // copy with equal bytes would fail. A call outside routing fails too, because gRouted is null
    // then.
    int dataAvailable(uint8_t* data, uint32_t length) override {
        fuzz::check(gRouted != nullptr && data == gRouted->begin() && length == gRouted->size(),
                    "vendor data is not the routed window");
        if (length > 0 && data[0] == 0xEC) mExtension->sendData(data, length);  // Echo.
        // The last byte chooses the status, and an empty message has none, so it returns 0. The
        // bytes EC 01 are echoed and then return -19.
        return length > 0 ? statusFrom(data[length - 1]) : 0;
    }

private:
    VendorExtension* const mExtension;  // Unowned.
};

#ifdef VESK_VERIFICATION_EXTENSION
// Every command goes through the same check, so the handlers differ only in the message type they
// accept.
class VerificationCallbacks : public IVeskVerificationCallbacks {
public:
    int onSetSensor(const vesk::VeskVerificationSetSensor& c) override { return check(c); }
    int onVideoFocus(const vesk::VeskVerificationVideoFocus& c) override { return check(c); }
    int onInjectInput(const vesk::VeskVerificationInjectInput& c) override { return check(c); }
    int onScreenCaptureRequest(const vesk::VeskVerificationScreenCaptureRequest& c) override {
        return check(c);
    }
    int onDisplayInformationRequest(
        const vesk::VeskVerificationDisplayInformationRequest& c) override {
        return check(c);
    }
    int onAudioFocus(const vesk::VeskVerificationAudioFocus& c) override { return check(c); }

private:
    // Required fields must already be set when a command arrives here. Its serialized size, cut to
    // one byte, then picks the status.
    static int check(const google::protobuf::MessageLite& command) {
        fuzz::check(command.IsInitialized(), "incomplete command handed on");
        return statusFrom(static_cast<uint8_t>(command.ByteSizeLong()));
    }
};
#endif

// Reads the big-endian type, 80 01 giving 0x8001. The caller must have checked for two bytes. The
// uint8_t casts matter where char is signed: without them a second byte of FF would sign-extend
// and overwrite the high byte.
uint16_t typeOf(const std::string& bytes) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) << 8 |
                                 static_cast<uint8_t>(bytes[1]));
}

// The complete message the head unit may send with `type` on the radio channel, or null.
std::unique_ptr<google::protobuf::MessageLite> radioMessage(uint16_t type) {
    using M = std::unique_ptr<google::protobuf::MessageLite>;
    switch (type) {
        case vesk::RADIO_MESSAGE_ACTIVE_RADIO_NOTIFICATION:
            return M(new vesk::ActiveRadioNotification);
        case vesk::RADIO_MESSAGE_STEP_CHANNEL_RESPONSE:
            return M(new vesk::StepChannelResponse);
        case vesk::RADIO_MESSAGE_SEEK_STATION_RESPONSE:
            return M(new vesk::SeekStationResponse);
        case vesk::RADIO_MESSAGE_SCAN_STATIONS_RESPONSE:
            return M(new vesk::ScanStationsResponse);
        case vesk::RADIO_MESSAGE_TUNE_TO_STATION_RESPONSE:
            return M(new vesk::TuneToStationResponse);
        case vesk::RADIO_MESSAGE_GET_PROGRAM_LIST_RESPONSE:
            return M(new vesk::GetProgramListResponse);
        case vesk::RADIO_MESSAGE_STATION_PRESETS_NOTIFICATION:
            return M(new vesk::StationPresetsNotification);
        case vesk::RADIO_MESSAGE_CANCEL_OPERATIONS_RESPONSE:
            return M(new vesk::CancelRadioOperationsResponse);
        case vesk::RADIO_MESSAGE_CONFIGURE_CHANNEL_SPACING_RESPONSE:
            return M(new vesk::ConfigureChannelSpacingResponse);
        case vesk::RADIO_MESSAGE_RADIO_STATION_INFO_NOTIFICATION:
            return M(new vesk::RadioStationInfoNotification);
        case vesk::RADIO_MESSAGE_MUTE_RADIO_RESPONSE:
            return M(new vesk::MuteRadioResponse);
        case vesk::RADIO_MESSAGE_GET_TRAFFIC_UPDATE_RESPONSE:
            return M(new vesk::GetTrafficUpdateResponse);
        case vesk::RADIO_MESSAGE_RADIO_SOURCE_RESPONSE:
            return M(new vesk::RadioSourceResponse);
        case vesk::RADIO_MESSAGE_STATE_NOTIFICATION:
            return M(new vesk::RadioStateNotification);
        // Types that only the peer may send end up here, and the null makes checkSent fail.
        default:
            return nullptr;
    }
}

// Runs once after all records, so it also covers what callbacks sent from inside a routed message.
void checkSent(const RecordingChannelManager& channels) {
    for (const RecordingChannelManager::Sent& s : channels.sent()) {
        if (s.control) continue;  // Channel-open responses.
        // Tested before the vendor exemption, so raw vendor data must be encrypted as well.
        fuzz::check(s.encrypted, "sent in the clear");
        if (s.channel == kVendorChannel) continue;  // Raw bytes: anything goes.
        fuzz::check(s.bytes.size() >= 2, "typed message without its type");
        const uint16_t type = typeOf(s.bytes);
        // Error replies are accepted on any typed channel, so they are settled before the
        // per-channel rules. They consist of the two type bytes alone.
        if (type == vesk::MESSAGE_UNEXPECTED_MESSAGE || type == vesk::MESSAGE_INTERNAL_ERROR) {
            fuzz::check(s.bytes.size() == 2, "error reply with a body");
            continue;
        }
        // Stays null for the verification channel, which has no branch below: apart from error
        // replies, anything typed sent there fails.
        std::unique_ptr<google::protobuf::MessageLite> body;
        if (s.channel == kRadioChannel) {
            body = radioMessage(type);
        } else if (s.channel == kNotificationChannel) {
            if (type == vesk::GENERIC_NOTIFICATION_MESSAGE)
                body.reset(new vesk::GenericNotificationMessage);
            if (type == vesk::GENERIC_NOTIFICATION_ACK)
                body.reset(new vesk::GenericNotificationAck);
        }
        fuzz::check(body != nullptr, "message type not allowed on its channel");
        // ParseFromArray also fails when a required field is missing, so this proves completeness
        // as well as valid encoding. A bare type passes only if its message requires nothing.
        fuzz::check(body->ParseFromArray(s.bytes.data() + 2, static_cast<int>(s.bytes.size() - 2)),
                    "sent message does not parse");
    }
}

// Drives the senders without a preceding request, which the callbacks above cannot do. Results are
// not examined here; checkSent judges whatever was queued.
void radioSender(RadioEndpoint& radio, const uint8_t* bytes, size_t got) {
    fuzz::ByteReader in(bytes, got);
    const uint8_t which = in.byte();
    const int status = statusFrom(in.byte());
    // The signed cast lets ids go negative: FF becomes -1.
    const int id = static_cast<int8_t>(in.byte());
    // A signed remainder gives -7 to 7; the byte 85 is -123 and yields -3.
    const int type = static_cast<int8_t>(in.byte()) % 8;  // Some outside RadioType.
    const StationInfoStruct station{type, id, id, nullptr};
    // Thirteen senders, the last reached through default: 14 selects case 1, and 25 selects 12,
    // the radio source response.
    switch (which % 13) {
        case 0:
            radio.sendActiveRadioNotification(status, id, station);
            break;
        case 1:
            radio.sendStepChannelResponse(status, id);
            break;
        case 2:
            radio.sendSeekStationResponse(status, id);
            break;
        case 3:
            radio.sendScanStationsResponse(status, id, id & 1);
            break;
        case 4:
            radio.sendTuneToStationResponse(status, id);
            break;
        case 5:
            radio.sendGetProgramListResponse(status, id, false, {station, station});
            break;
        case 6:
            radio.sendStationPresetsNotification({{"p", {id}, {{type, id, 0}}}});
            break;
        case 7:
            radio.sendCancelRadioOperationsResponse(status, id);
            break;
        case 8:
            radio.sendConfigureChannelSpacingResponse(status, id, type);
            break;
        case 9:
            radio.sendRadioStationInfoNotification(id, station);
            break;
        case 10:
            radio.sendMuteRadioResponse(status, id, false);
            break;
        case 11:
            // An empty list, complementing the single entry that the traffic callback sends.
            radio.sendGetTrafficUpdateResponse(status, id, {});
            break;
        default:
            radio.sendRadioSourceResponse(status, true);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initializer runs on the first call only, so logs are silenced once per process.
    static bool once = (fuzz::silenceLogs(), true);
    (void)once;

    // Declared first so that it is destroyed last: the endpoints below keep a pointer to its
    // router. Building everything anew for each call keeps inputs independent of one another.
    RouterHarness h;
    RadioEndpoint radio(1, &h.router);
    radio.registerCallbacks(std::make_shared<RadioCallbacks>(&radio));
    RadioPropertiesStruct fm;
    fm.radioId = 1;
    fm.type = 1;
    fm.channelRanges = {{87500, 108000}};
    fm.flag6 = 1;
    fm.region = 2;
    fuzz::check(radio.setRadioConfiguration({{fm}}) == 0, "radio configuration");
    NotificationEndpoint notifications(2, &h.router);
    notifications.registerCallbacks(std::make_shared<NotificationCallbacks>(&notifications));
    NamedVendorExtension vendor(3, &h.router, "fuzz");
    vendor.registerCallbacks(std::make_shared<VendorCallbacks>(&vendor));
    fuzz::check(h.openEndpoint(&radio, kRadioChannel) == 0, "open radio");
    fuzz::check(h.openEndpoint(&notifications, kNotificationChannel) == 0, "open notifications");
    fuzz::check(h.openEndpoint(&vendor, kVendorChannel) == 0, "open vendor");
    // Must follow the order of the channel array below, as one index is used for both.
    std::vector<ProtocolEndpointBase*> endpoints = {&radio, &notifications, &vendor};
#ifdef VESK_VERIFICATION_EXTENSION
    VeskVerificationVendorExtension verification(4, &h.router);
    verification.registerCallbacks(std::make_shared<VeskVerificationVendorExtensionCallbackRouter>(
        std::make_shared<VerificationCallbacks>()));
    fuzz::check(h.openEndpoint(&verification, kVerificationChannel) == 0, "open verification");
    endpoints.push_back(&verification);
#endif
    // Holds four entries even when only three endpoints exist. Op 3 then routes to a channel
    // nobody opened, which the -5 check below allows for.
    const uint8_t channels[] = {kRadioChannel, kNotificationChannel, kVendorChannel,
                                kVerificationChannel};

    fuzz::ByteReader in(data, size);
    for (size_t records = 0; !in.empty() && records < kMaxRecords; ++records) {
        const uint8_t op = in.byte() % 8;
        size_t got = 0;
        // The record's stated length is only a request; everything below relies on got, the number
        // of bytes delivered.
        const uint8_t* bytes = in.take(in.u16(), &got);
        if (op < 4) {
            // Shifts the window 0 to 4 bytes into its buffer, 7 bytes starting at offset 2, so
            // code that assumes the message begins at the buffer's start is exposed.
            std::shared_ptr<IoBuffer> message = fuzz::bufferOf(bytes, got, got % 5);
            gRouted = message.get();
            const int status = h.router.routeMessage(channels[op], message);
            gRouted = nullptr;
            // Error replies are queued (0); callbacks' own statuses pass; -251 only for a typed
            // message shorter than its type, -5 for a channel without an endpoint.
            fuzz::check(status != -251 || (got < 2 && op < 2), "framing error from an endpoint");
            // With three endpoints only op 3 may give -5; with four, no op may. The callbacks
            // never return -5, so it cannot be mistaken for one of theirs.
            fuzz::check(status != -5 || op >= endpoints.size(), "endpoint's channel unmapped");
        } else if (op == 4) {
            // An empty record picks the radio. A first byte of 5 with three endpoints picks index
            // 2, the vendor extension.
            const size_t pick = (got > 0 ? bytes[0] : 0) % endpoints.size();
            closeChannelThroughRouter(&h.router, channels[pick]);
            // Reopening at once keeps every endpoint mapped for later records, which the routing
            // and vendor send checks count on.
            fuzz::check(h.openEndpoint(endpoints[pick], channels[pick]) == 0, "reopen");
        } else if (op == 5) {
            radioSender(radio, bytes, got);
        } else if (op == 6) {
            // The parity of the length decides whether an id is present. An empty record passes
            // null with data marked as present.
            const int result = notifications.sendNotification(
                "t", got & 1, "i", true, got > 0 ? bytes : nullptr, static_cast<uint32_t>(got));
            fuzz::check(result == (notifications.isSubscribed() ? 0 : -5), "notification send");
        } else {
            // The fuzzer's input must not be modified, so the extension gets a writable copy; an
            // empty one is passed as null with length 0.
            std::string copy(reinterpret_cast<const char*>(bytes), got);
            fuzz::check(
                vendor.sendData(got > 0 ? &copy[0] : nullptr, static_cast<uint32_t>(got)) == 0,
                "vendor send");
        }
    }
    checkSent(h.channels);

    vesk::ServiceDiscoveryResponse response;
    h.router.populateServiceDiscoveryResponse(&response);
    // However often channels were closed and reopened, discovery must list each endpoint exactly
    // once by count, with all required fields set.
    fuzz::check(
        response.services_size() == static_cast<int>(endpoints.size()) && response.IsInitialized(),
        "discovery entries");
    return 0;
}

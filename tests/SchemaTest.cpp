// Wire behaviour of the control, discovery and descriptor messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Hex.h"
#include "ParseCases.h"
#include "ProtoLogHandler.h"
#include "VeskLog.h"
#include "common.pb.h"
#include "protos.pb.h"

namespace {

using google::protobuf::MessageLite;

std::string serialize(const MessageLite& message) {
    std::string out;
    // Partial serialization accepts messages whose required fields are missing, which several
    // cases here use on purpose. The strict call would refuse them.
    EXPECT_TRUE(message.SerializePartialToString(&out));
    return toHex(out);
}

// ---------------------------------------------------------------------------
// Messages built as the head unit builds them, against their golden bytes.

struct BuildCase {
    const char* name;
    // A builder instead of a finished message: each run gets its own fresh object, and the table
    // holds no messages that would have to be created and destroyed with the program.
    std::function<std::unique_ptr<MessageLite>()> build;
    // Spacing is free, since the text is decoded and encoded again before it is compared.
    const char* hex;
};

// Takes ownership of a message made with new and returns it as a MessageLite pointer. This gives
// every builder lambda the same return type whatever message it creates. T must derive from
// MessageLite, whose virtual destructor makes deletion through the base pointer correct.
template <typename T>
std::unique_ptr<MessageLite> own(T* message) {
    return std::unique_ptr<MessageLite>(message);
}

// Fields 2-17 exactly as the controller fills them, with empty identity strings.
void fillDiscoveryHeader(vesk::ServiceDiscoveryResponse* r) {
    // Setting a string to "" still marks it as present, so each of these costs two bytes, a tag
    // and a zero length. The eight strings of this sub-message give its length of 16, seen as 8A
    // 01 10 in the golden bytes. It is filled first but written last, because fields go out by
    // number and this one is field 17.
    common::HeadUnitInfo* info = r->mutable_headunit_info();
    info->set_car_manufacturer("");
    info->set_car_model("");
    info->set_car_year("");
    info->set_car_id("");
    info->set_hu_manufacturer("");
    info->set_hu_model("");
    info->set_hu_sw_build("");
    info->set_hu_sw_version("");
    r->set_car_manufacturer("");
    r->set_car_model("");
    r->set_car_year("");
    r->set_car_id("");
    r->set_driver_position(vesk::DRIVER_POSITION_LEFT);
    r->set_hu_manufacturer("");
    r->set_hu_model("");
    r->set_hu_sw_build("");
    r->set_hu_sw_version("");
    // Zero and false are also written once set, here as 68 00; leaving the call out would drop the
    // field.
    r->set_session_configuration(0);
    r->set_hu_name("");
    // Calling the mutable accessor is enough to make the sub-message present. It appears as 82 01
    // 00, field 16 with length zero.
    r->mutable_connection_configuration();
    r->set_services_withheld(false);
}

// Each golden string can be read as a list of fields. A tag is the field number times eight plus
// the wire type: 08 is field 1 as a varint, 12 is field 2 with a length, 1A is field 3 with a
// length. Fields are written in ascending number whatever the order of the setters, while the
// entries of one repeated field keep the order in which they were added.
const BuildCase kBuildCases[] = {
    {"channel open granted",
     [] {
         auto* m = new vesk::ChannelOpenResponse;
         m->set_status(vesk::STATUS_SUCCESS);
         return own(m);
     },
     "08 00"},
    {"channel open busy is sign-extended",
     [] {
         // Enum values travel as 64-bit varints, so a negative one always takes ten bytes. For
         // -254 the lowest seven bits are 02, which becomes 82 with the continuation bit; the next
         // group gives FE, and the sign bits fill the rest up to the final 01.
         auto* m = new vesk::ChannelOpenResponse;
         m->set_status(vesk::STATUS_BUSY);
         return own(m);
     },
     "08 82 FE FF FF FF FF FF FF FF 01"},
    {"channel open request priority -1 is zigzag",
     [] {
         auto* m = new vesk::ChannelOpenRequest;
         // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, so -1 fits into the single byte 01. A plain
         // signed field would need ten bytes here.
         m->set_priority(-1);
         m->set_service_id(3);
         return own(m);
     },
     "08 01 10 03"},
    {"empty version request options",
     [] { return own(new vesk::VersionRequestOptions); }, ""},
    {"auth response failure",
     [] {
         auto* m = new vesk::AuthResponse;
         // The status is -3, so the sign-extended varint starts with FD.
         m->set_status(vesk::STATUS_AUTHENTICATION_FAILURE);
         return own(m);
     },
     "08 FD FF FF FF FF FF FF FF FF 01"},
    {"ping request with data",
     [] {
         auto* m = new vesk::PingRequest;
         // 1000 is 7 * 128 + 104. The low group 104 (68 hex) gets the continuation bit and becomes
         // E8, then 07 follows.
         m->set_timestamp(1000);
         // Explicitly set to false, so 10 00 is written; an unset flag would leave no bytes.
         m->set_report_ping(false);
         m->set_data("ab");
         return own(m);
     },
     "08 E8 07 10 00 1A 02 61 62"},
    {"audio focus notification",
     [] {
         auto* m = new vesk::AudioFocusNotification;
         m->set_focus_state(vesk::AUDIO_FOCUS_STATE_GAIN_TRANSIENT);
         m->set_flag_2(false);
         return own(m);
     },
     "08 02 10 00"},
    {"fresh connected devices is empty although flag_3 reads true",
     [] { return own(new vesk::CarConnectedDevices); }, ""},
    {"discovery response without services",
     [] {
         auto* r = new vesk::ServiceDiscoveryResponse;
         // No service is added, and an empty repeated field writes nothing, so the bytes begin
         // with field 2 (12 00) instead of 0A.
         fillDiscoveryHeader(r);
         return own(r);
     },
     "12 00 1A 00 22 00 2A 00 30 00 3A 00 42 00 4A 00 52 00 68 00 72 00 78 00 82 01 00 "
     "8A 01 10 0A 00 12 00 1A 00 22 00 2A 00 32 00 3A 00 42 00"},
    {"discovery response identity and hide mask",
     [] {
         auto* r = new vesk::ServiceDiscoveryResponse;
         r->set_car_manufacturer("Ab");
         r->set_driver_position(vesk::DRIVER_POSITION_RIGHT);
         // The two flags combine to 5, written as 68 05. The field takes a plain integer, so a
         // combination that is no enumerator of its own can be stored.
         r->set_session_configuration(vesk::UI_CONFIG_HIDE_CLOCK | vesk::UI_CONFIG_HIDE_BATTERY_LEVEL);
         // The chain creates both levels. The inner message is 10 E8 07, three bytes; with its own
         // tag and length it makes the five bytes announced by 82 01 05.
         r->mutable_connection_configuration()->mutable_ping_configuration()->set_interval_ms(1000);
         r->mutable_headunit_info()->set_hu_sw_version("1");
         return own(r);
     },
     "12 02 41 62 30 01 68 05 82 01 05 0A 03 10 E8 07 8A 01 03 42 01 31"},
    {"services are written in list order",
     [] {
         auto* r = new vesk::ServiceDiscoveryResponse;
         vesk::Service* first = r->add_services();
         first->set_id(1);
         // Touching the descriptor is all that is needed to announce it. It is written as 52 00,
         // field 10 with an empty body, and the descriptor of the second service as 4A 00, field
         // 9.
         first->mutable_phone_status_service();
         vesk::Service* second = r->add_services();
         second->set_id(3);
         second->mutable_media_playback_service();
         return own(r);
     },
     "0A 04 08 01 52 00 0A 04 08 03 4A 00"},
    {"service keeps two descriptors in field order",
     [] {
         auto* s = new vesk::Service;
         s->set_id(7);
         // Set before the sink descriptor but written after it: the sink is field 3 (1A) and the
         // wifi descriptor is field 14 (72). The schema does not stop one service from carrying
         // both.
         s->mutable_wifi_projection_service()->set_car_wifi_bssid("");
         s->mutable_media_sink_service();
         return own(s);
     },
     "08 07 1A 00 72 02 0A 00"},
    {"discovery update",
     [] {
         auto* u = new vesk::ServiceDiscoveryUpdate;
         // Both calls to mutable_service return the same sub-message, so the id and the descriptor
         // end up in one entry.
         u->mutable_service()->set_id(2);
         u->mutable_service()->mutable_generic_notification_service();
         return own(u);
     },
     "0A 04 08 02 6A 00"},
    {"audio sink descriptor",
     [] {
         auto* m = new vesk::MediaSinkService;
         m->set_available_type(vesk::MEDIA_CODEC_AUDIO_PCM);
         m->set_audio_type(vesk::AUDIO_STREAM_MEDIA);
         // The rates give entries of different length. 48000 needs three varint bytes (80 F7 02)
         // and 16000 needs two (80 7D), hence the lengths 08 and 07.
         for (uint32_t rate : {48000u, 16000u}) {
             vesk::AudioConfiguration* c = m->add_audio_configs();
             c->set_sampling_rate(rate);
             c->set_number_of_bits(16);
             c->set_number_of_channels(rate == 48000 ? 2 : 1);
         }
         return own(m);
     },
     "08 01 10 03 1A 08 08 80 F7 02 10 10 18 02 1A 07 08 80 7D 10 10 18 01"},
    {"video sink descriptor, auxiliary display",
     [] {
         auto* m = new vesk::MediaSinkService;
         // This configuration is one nested record of 24 bytes, announced by 22 18. The zero
         // margins count towards it because they are set explicitly.
         vesk::VideoConfiguration* v = m->add_video_configs();
         v->set_codec_resolution(vesk::VIDEO_1280x720);
         v->set_frame_rate(vesk::VIDEO_FPS_30);
         v->set_width_margin(0);
         v->set_height_margin(0);
         v->set_density(160);
         v->set_depth(2);
         v->set_sink_value(500);
         v->set_pixel_aspect_ratio_e4(10000);
         v->set_second_density(160);
         v->set_video_codec_type(vesk::MEDIA_CODEC_VIDEO_H264_BP);
         m->set_display_setting(0);
         m->set_display_type(vesk::DISPLAY_TYPE_AUXILIARY);
         // The key code is 65538. In groups of seven bits it is 2, 0 and 4, which gives 82 80 04.
         m->set_initial_content_keycode(vesk::KEYCODE_NAVIGATION);
         return own(m);
     },
     "22 18 08 02 10 02 18 00 20 00 28 A0 01 30 02 38 F4 03 40 90 4E 48 A0 01 50 03 "
     "30 00 38 02 40 82 80 04"},
    {"ui elements are written unpacked",
     [] {
         auto* m = new vesk::UiConfig;
         // Each element repeats the tag 28. A packed field would put both values behind a single
         // tag and length, which is how the key codes of the input descriptor are written.
         m->add_ui_elements(vesk::UI_ELEMENT_CLOCK);
         m->add_ui_elements(vesk::UI_ELEMENT_BATTERY_LEVEL);
         return own(m);
     },
     "28 01 28 02"},
    {"microphone descriptor",
     [] {
         auto* m = new vesk::MediaSourceService;
         m->set_available_type(vesk::MEDIA_CODEC_AUDIO_PCM);
         // The source descriptor has a single audio configuration where the sink has a list, so it
         // is reached through a mutable accessor instead of an add call.
         vesk::AudioConfiguration* c = m->mutable_audio_config();
         c->set_sampling_rate(16000);
         c->set_number_of_bits(16);
         c->set_number_of_channels(1);
         return own(m);
     },
     "08 01 12 07 08 80 7D 10 10 18 01"},
    {"input descriptor of this head unit",
     [] {
         auto* m = new vesk::InputSourceService;
         // All codes share one packed record. Twenty of them are below 128 and take one byte, the
         // seven from 128 to 271 take two and the four from 65536 up take three: 20 + 14 + 12 =
         // 46, the length 2E.
         for (int code : {3, 4, 5, 6, 19, 20, 21, 22, 23, 66, 82, 84, 85, 86, 87, 88, 89, 90, 126, 127,
                          128, 129, 231, 268, 269, 270, 271, 65536, 65537, 65538, 65540}) {
             m->add_keycodes_supported(code);
         }
         vesk::InputSourceService_TouchScreen* t = m->add_touchscreen();
         t->set_width(800);
         t->set_height(480);
         t->set_type(vesk::CAPACITIVE);
         t->set_touchscreen_flag_4(false);
         // Set before the feedback events but written after them as 28 00, since it is field 5 and
         // they are field 4.
         m->set_input_value_5(0);
         // The counter is an int because an unscoped enum has no increment. The loop relies on the
         // events being numbered without gaps from 1 to 5; a gap would pass an undefined value to
         // the setter.
         for (int e = vesk::FEEDBACK_SELECT; e <= vesk::FEEDBACK_DRAG_END; ++e) {
             m->add_feedback_events_supported(static_cast<vesk::FeedbackEvent>(e));
         }
         return own(m);
     },
     "0A 2E 03 04 05 06 13 14 15 16 17 42 52 54 55 56 57 58 59 5A 7E 7F 80 01 81 01 E7 01 "
     "8C 02 8D 02 8E 02 8F 02 80 80 04 81 80 04 82 80 04 84 80 04 "
     "12 0A 08 A0 06 10 E0 03 18 01 20 00 "
     "20 01 20 02 20 03 20 04 20 05 28 00"},
    {"empty input descriptor",
     [] { return own(new vesk::InputSourceService); }, ""},
    {"touch screen 1024x600",
     [] {
         auto* t = new vesk::InputSourceService_TouchScreen;
         t->set_width(1024);
         // 600 is 4 * 128 + 88, so it is written as D8 04.
         t->set_height(600);
         t->set_type(vesk::CAPACITIVE);
         t->set_touchscreen_flag_4(false);
         return own(t);
     },
     "08 80 08 10 D8 04 18 01 20 00"},
    {"sensor descriptor of this head unit",
     [] {
         auto* m = new vesk::SensorSourceService;
         // Every add_sensors call starts a new entry, so the two types become two records of two
         // bytes each (0A 02) instead of one packed list.
         m->add_sensors()->set_sensor_type(vesk::SENSOR_NIGHT_MODE);
         m->add_sensors()->set_sensor_type(vesk::SENSOR_DRIVING_STATUS_DATA);
         // The value is 256, which needs the two bytes 80 02.
         m->set_location_characterization(vesk::RAW_GPS_ONLY);
         return own(m);
     },
     "0A 02 08 0A 0A 02 08 0D 10 80 02"},
    {"fuel and connector types are unpacked, connectors in given order",
     [] {
         auto* m = new vesk::SensorSourceService;
         m->add_supported_fuel_types(vesk::FUEL_TYPE_UNLEADED);
         m->add_supported_fuel_types(vesk::FUEL_TYPE_ELECTRIC);
         // Added as 101 and then 1, and written in that order (20 65 20 01). Sorting the list
         // would change the bytes.
         m->add_supported_ev_connector_types(vesk::EV_CONNECTOR_TYPE_OTHER);
         m->add_supported_ev_connector_types(vesk::EV_CONNECTOR_TYPE_J1772);
         return own(m);
     },
     "18 01 18 0A 20 65 20 01"},
    {"bluetooth descriptor, empty address",
     [] {
         auto* m = new vesk::BluetoothService;
         // The address is required, so even an empty one has to be set; without it the message
         // would not count as initialized.
         m->set_car_address("");
         m->add_supported_pairing_methods(vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON);
         return own(m);
     },
     "0A 00 12 01 02"},
    {"bluetooth pairing unavailable takes ten bytes inside the packed record",
     [] {
         auto* m = new vesk::BluetoothService;
         m->set_car_address("");
         // The value is -1 and takes ten bytes inside the packed record as well. Together with the
         // single byte of the second method this gives the length 0B, which is 11.
         m->add_supported_pairing_methods(vesk::BLUETOOTH_PAIRING_UNAVAILABLE);
         m->add_supported_pairing_methods(vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON);
         return own(m);
     },
     "0A 00 12 0B FF FF FF FF FF FF FF FF FF 01 02"},
    {"wifi projection descriptor, empty bssid",
     [] {
         auto* m = new vesk::WifiProjectionService;
         m->set_car_wifi_bssid("");
         return own(m);
     },
     "0A 00"},
    {"navigation status descriptor of this head unit",
     [] {
         auto* m = new vesk::NavigationStatusService;
         m->set_minimum_interval_ms(1000);
         // ENUM is 2, and this form carries no image options. They are optional for the IMAGE type
         // too, as a case in the table of received bytes shows.
         m->set_type(vesk::NavigationStatusService::ENUM);
         return own(m);
     },
     "08 E8 07 10 02"},
    {"navigation status descriptor with image options",
     [] {
         auto* m = new vesk::NavigationStatusService;
         m->set_minimum_interval_ms(1000);
         m->set_type(vesk::NavigationStatusService::IMAGE);
         // The three options take 3 + 3 + 2 bytes (800 is A0 06, 480 is E0 03 and 16 is 10), which
         // is the length 08 after the tag 1A.
         vesk::NavigationStatusService_ImageOptions* o = m->mutable_image_options();
         o->set_width(800);
         o->set_height(480);
         o->set_colour_depth(16);
         return own(m);
     },
     "08 E8 07 10 01 1A 08 08 A0 06 10 E0 03 18 10"},
    {"phone status entry",
     [] {
         auto* s = new vesk::Service;
         s->set_id(12);
         s->mutable_phone_status_service();
         return own(s);
     },
     "08 0C 52 00"},
    {"radio properties with unpacked spacings",
     [] {
         auto* m = new vesk::RadioService;
         vesk::RadioProperties* p = m->add_radio_properties();
         p->set_radio_id(1);
         p->set_type(vesk::FM_RADIO);
         vesk::Range* range = p->add_channel_range();
         range->set_min(87500);
         range->set_max(108000);
         // Two fields with nearly the same name are in play. The repeated channel_spacings is
         // field 4 and repeats its tag (20 64 20 C8 01), while the single channel_spacing below is
         // field 5 (28 64) and has to be set as well.
         p->add_channel_spacings(100);
         p->add_channel_spacings(200);
         p->set_channel_spacing(100);
         p->set_region(vesk::RADIO_REGION_ITU_1);
         return own(m);
     },
     "0A 17 08 01 10 01 1A 08 08 CC AB 05 10 E0 CB 06 20 64 20 C8 01 28 64 38 01"},
    {"vendor extension descriptor",
     [] {
         auto* m = new vesk::VendorExtensionService;
         m->set_service_name("a.b");
         // Strings cannot be packed, so each package name has its own tag and length: 12 01 70 and
         // then 12 01 71.
         m->add_package_names("p");
         m->add_package_names("q");
         return own(m);
     },
     "0A 03 61 2E 62 12 01 70 12 01 71"},
};

// Has no members of its own; it ties the golden table to the parameterized test below.
class SchemaBuildTest : public testing::TestWithParam<BuildCase> {};

TEST_P(SchemaBuildTest, SerializesToGoldenBytesAndRoundTrips) {
    const BuildCase& c = GetParam();
    std::unique_ptr<MessageLite> message = c.build();
    // Checked first because strict serialization needs all required fields. A builder that forgets
    // one is reported here.
    EXPECT_TRUE(message->IsInitialized());
    std::string wire;
    ASSERT_TRUE(message->SerializeToString(&wire));
    EXPECT_EQ(toHex(wire), toHex(fromHex(c.hex)));

    // New creates an empty message of the same concrete type, so the test never has to name it.
    // The caller owns the result.
    std::unique_ptr<MessageLite> back(message->New());
    ASSERT_TRUE(back->ParseFromString(wire));
    // Compares bytes instead of fields, which works for any message type and also notices entries
    // that were lost or reordered while parsing.
    EXPECT_EQ(serialize(*back), toHex(wire));
}

INSTANTIATE_TEST_SUITE_P(Golden, SchemaBuildTest, testing::ValuesIn(kBuildCases), CaseNames());

// ---------------------------------------------------------------------------
// Received bytes: whether they parse, and what they serialise back to.

const ParseCase kParseCases[] = {
    {"open response status 7 goes to unknown fields", &vesk::ChannelOpenResponse::default_instance(),
     "08 07", false, "08 07"},
    {"unknown field survives", &vesk::ChannelOpenResponse::default_instance(), "A0 06 05 08 00", true,
     "08 00 A0 06 05"},
    {"discovery field 12 is written after field 17",
     &vesk::ServiceDiscoveryResponse::default_instance(), "62 01 41 8A 01 00 78 00", true,
     "78 00 8A 01 00 62 01 41"},
    {"open request without priority", &vesk::ChannelOpenRequest::default_instance(), "10 02", false,
     "10 02"},
    {"open request without service id", &vesk::ChannelOpenRequest::default_instance(), "08 02", false,
     "08 02"},
    {"ping without timestamp", &vesk::PingRequest::default_instance(), "10 01 1A 00", false,
     "10 01 1A 00"},
    {"ping response echoes data", &vesk::PingResponse::default_instance(), "12 01 7A 08 05", true,
     "08 05 12 01 7A"},
    {"bye-bye without reason", &vesk::ByeByeRequest::default_instance(), "", false, ""},
    {"nav focus notification without type", &vesk::NavFocusNotification::default_instance(), "", false,
     ""},
    {"nav focus request without type", &vesk::NavFocusRequestNotification::default_instance(), "", true,
     ""},
    {"audio focus request without request", &vesk::AudioFocusRequestNotification::default_instance(), "",
     false, ""},
    {"audio focus request 9", &vesk::AudioFocusRequestNotification::default_instance(), "08 09", false,
     "08 09"},
    {"battery without level", &vesk::BatteryStatusNotification::default_instance(), "10 05 18 01", false,
     "10 05 18 01"},
    {"version response options with ping interval", &vesk::VersionResponseOptions::default_instance(),
     "0A 04 0A 02 10 64", true, "0A 04 0A 02 10 64"},
    {"empty discovery request", &vesk::ServiceDiscoveryRequest::default_instance(), "", true, ""},
    {"discovery request with phone info", &vesk::ServiceDiscoveryRequest::default_instance(),
     "2A 01 50 32 03 0A 01 58", true, "2A 01 50 32 03 0A 01 58"},
    {"packed ui elements are accepted", &vesk::UiConfig::default_instance(), "2A 02 01 02", true,
     "28 01 28 02"},
    {"ui theme 7 is kept as unknown", &vesk::UiConfig::default_instance(), "20 07", true, "20 07"},
    {"key codes accepted packed and unpacked, in arrival order",
     &vesk::InputSourceService::default_instance(), "08 05 0A 02 03 04 08 06", true, "0A 04 05 03 04 06"},
    {"undefined sensor type leaves entry incomplete", &vesk::SensorSourceService::default_instance(),
     "0A 02 08 63", false, "0A 02 08 63"},
    {"service without id", &vesk::Service::default_instance(), "1A 00", false, "1A 00"},
    {"audio configuration without channels inside a service", &vesk::Service::default_instance(),
     "08 01 1A 07 1A 05 08 80 7D 10 10", false, "08 01 1A 07 1A 05 08 80 7D 10 10"},
    {"navigation status type 3", &vesk::NavigationStatusService::default_instance(), "08 E8 07 10 03", false,
     "08 E8 07 10 03"},
    {"image options without depth", &vesk::NavigationStatusService::default_instance(),
     "08 01 10 01 1A 04 08 01 10 01", false, "08 01 10 01 1A 04 08 01 10 01"},
    {"image type without options", &vesk::NavigationStatusService::default_instance(), "08 01 10 01", true,
     "08 01 10 01"},
    {"bluetooth without address", &vesk::BluetoothService::default_instance(), "12 01 02", false,
     "12 01 02"},
    {"unpacked pairing methods are accepted", &vesk::BluetoothService::default_instance(),
     "0A 00 10 01 10 02", true, "0A 00 12 02 01 02"},
    {"pairing method 0 is kept as unknown", &vesk::BluetoothService::default_instance(), "0A 00 12 02 00 02",
     true, "0A 00 12 01 02 10 00"},
    {"radio spacings accepted packed", &vesk::RadioProperties::default_instance(),
     "08 01 10 00 22 02 05 0A 28 05", true, "08 01 10 00 20 05 20 0A 28 05"},
    {"radio without spacing", &vesk::RadioProperties::default_instance(), "08 01 10 00", false,
     "08 01 10 00"},
    {"truncated length", &vesk::ServiceDiscoveryRequest::default_instance(), "2A 05 41", false, nullptr},
    {"truncated varint", &vesk::PingRequest::default_instance(), "08 FF", false, nullptr},
    {"end-group without start", &vesk::ChannelCloseNotification::default_instance(), "0C", false, nullptr},
};

// Ties the table of received bytes to the test below.
class SchemaParseTest : public testing::TestWithParam<ParseCase> {};

// Each case is judged twice: strictly by the shared helper, then with a partial parse, which shows
// what the message holds when the strict parse refuses it. The default instance in the table
// serves as a factory for empty messages of the right type.
TEST_P(SchemaParseTest, ParsesAsExpected) {
    const ParseCase& c = GetParam();
    expectParseCase(c);
    // A null output marks input that is broken on the wire, such as 2A 05 41, which announces five
    // bytes and has one. A partial parse would fail on it too, so there is nothing more to
    // compare.
    if (c.output == nullptr) return;
    // A required-field failure still leaves every byte in the message.
    std::unique_ptr<MessageLite> partial(c.prototype->New());
    // Leaves out the required-field check. For an open response of 08 07, the undefined status 7
    // moves to the unknown fields, so status stays absent, yet the bytes 08 07 are still written
    // back.
    ASSERT_TRUE(partial->ParsePartialFromString(fromHex(c.input)));
    // The input is well formed at this point, so a missing required field is the one reason left
    // for a strict parse to have failed.
    EXPECT_EQ(partial->IsInitialized(), c.parses);
    std::unique_ptr<MessageLite> copy(c.prototype->New());
    // Merging into an empty message must carry over unknown fields and repeated entries as well.
    // Both messages come from the same prototype, which this call needs because it takes the base
    // type.
    copy->CheckTypeAndMergeFrom(*partial);
    // The output may differ from the input in two ways. Unknown fields are written after the known
    // ones, so A0 06 05 08 00 becomes 08 00 A0 06 05. Repeated fields go out in the form the
    // schema declares, so the packed 2A 02 01 02 becomes 28 01 28 02.
    EXPECT_EQ(serialize(*copy), toHex(fromHex(c.output)));
}

INSTANTIATE_TEST_SUITE_P(Wire, SchemaParseTest, testing::ValuesIn(kParseCases), CaseNames());

TEST(SchemaParse, InvalidEnumLeavesFieldAbsent) {
    vesk::ChannelOpenResponse response;
    ASSERT_TRUE(response.ParsePartialFromString(fromHex("08 07")));
    EXPECT_FALSE(response.has_status());
    // The getter alone cannot tell a rejected value from a received one: it returns the default.
    // Code that cares has to ask has_status first.
    EXPECT_EQ(response.status(), vesk::STATUS_UNSOLICITED_MESSAGE);

    vesk::BluetoothService bluetooth;
    // The strict parse succeeds because an undefined value in a repeated field is set aside
    // without making the message incomplete. Of the packed values 0 and 2, only 2 reaches the
    // list.
    ASSERT_TRUE(bluetooth.ParseFromString(fromHex("0A 00 12 02 00 02")));
    ASSERT_EQ(bluetooth.supported_pairing_methods_size(), 1);
    EXPECT_EQ(bluetooth.supported_pairing_methods(0), vesk::BLUETOOTH_PAIRING_NUMERIC_COMPARISON);

    vesk::SensorSourceService sensors;
    // 63 hex is 99, which is not a defined sensor type. The entry itself is still added, but
    // without its required type, so a strict parse of these bytes would fail.
    ASSERT_TRUE(sensors.ParsePartialFromString(fromHex("0A 02 08 63")));
    ASSERT_EQ(sensors.sensors_size(), 1);
    EXPECT_FALSE(sensors.sensors(0).has_sensor_type());
}

TEST(SchemaParse, ReceivedValuesAreReadBack) {
    vesk::ServiceDiscoveryRequest request;
    // The bytes are 0A 01 61 for "a", 2A 02 50 31 for "P1", and 32 03 wrapping the nested 0A 01 58
    // for "X".
    ASSERT_TRUE(request.ParseFromString(fromHex("0A 01 61 2A 02 50 31 32 03 0A 01 58")));
    EXPECT_EQ(request.request_string_1(), "a");
    EXPECT_EQ(request.device_name(), "P1");
    EXPECT_EQ(request.phone_info().phone_string_1(), "X");
    EXPECT_FALSE(request.has_request_string_2());

    vesk::ServiceDiscoveryRequest empty;
    // No field of this request is required, so empty input is a complete message.
    ASSERT_TRUE(empty.ParseFromString(""));
    // Reading through an absent sub-message is allowed and gives the defaults of its fields.
    EXPECT_EQ(empty.phone_info().phone_string_1(), "");
}

// ---------------------------------------------------------------------------
// Defaults of absent fields.

TEST(SchemaDefaults, AbsentEnumFieldsReadTheirDefault) {
    vesk::ChannelOpenResponse open;
    EXPECT_EQ(open.status(), vesk::STATUS_UNSOLICITED_MESSAGE);
    EXPECT_FALSE(open.IsInitialized());
    EXPECT_EQ(serialize(open), "");
    // Success is 0 and the default is 1. If Clear simply zeroed the field, an open response that
    // never got a status would read as granted.
    open.set_status(vesk::STATUS_SUCCESS);
    open.Clear();
    EXPECT_EQ(open.status(), 1);

    vesk::VideoConfiguration video;
    EXPECT_EQ(video.codec_resolution(), vesk::VIDEO_800x480);
    EXPECT_EQ(video.frame_rate(), vesk::VIDEO_FPS_60);
    // An enum field without a declared default reads as the first value of its enum. The codec
    // enum is shared between audio and video, so an unset video codec reads as an audio one.
    EXPECT_EQ(video.video_codec_type(), vesk::MEDIA_CODEC_AUDIO_PCM);
    // All three fields are moved off their default first; otherwise the checks after Clear would
    // pass even if it did nothing.
    video.set_codec_resolution(vesk::VIDEO_1920x1080);
    video.set_frame_rate(vesk::VIDEO_FPS_30);
    video.set_video_codec_type(vesk::MEDIA_CODEC_VIDEO_H264_BP);
    video.Clear();
    EXPECT_EQ(video.codec_resolution(), 1);
    EXPECT_EQ(video.frame_rate(), 1);
    EXPECT_EQ(video.video_codec_type(), 1);
    // Clear also removes the presence marks, so nothing is written although the getters return 1.
    EXPECT_EQ(serialize(video), "");

    vesk::MediaSinkService sink;
    EXPECT_EQ(sink.available_type(), vesk::MEDIA_CODEC_AUDIO_PCM);
    EXPECT_EQ(sink.audio_type(), vesk::AUDIO_STREAM_GUIDANCE);
    EXPECT_EQ(sink.display_type(), vesk::DISPLAY_TYPE_MAIN);
    EXPECT_EQ(sink.initial_content_keycode(), vesk::KEYCODE_UNKNOWN);
    EXPECT_EQ(vesk::MediaSourceService().available_type(), vesk::MEDIA_CODEC_AUDIO_PCM);

    // Fresh temporaries are enough here: the getters return enum values by copy, so nothing refers
    // to a message after it is gone.
    EXPECT_EQ(vesk::UserSwitchResponse().status(), vesk::STATUS_OK);
    EXPECT_EQ(vesk::ByeByeRequest().reason(), vesk::USER_SELECTION);
    EXPECT_EQ(vesk::NavFocusRequestNotification().focus_type(), vesk::NAV_FOCUS_NATIVE);
    EXPECT_EQ(vesk::NavFocusNotification().focus_type(), vesk::NAV_FOCUS_NATIVE);
    EXPECT_EQ(vesk::VoiceSessionNotification().status(), vesk::VOICE_SESSION_START);
    EXPECT_EQ(vesk::AudioFocusRequestNotification().request(), vesk::AUDIO_FOCUS_GAIN);
    EXPECT_EQ(vesk::AudioFocusNotification().focus_state(), vesk::AUDIO_FOCUS_STATE_INVALID);
    EXPECT_EQ(vesk::InputSourceService_TouchScreen().type(), vesk::CAPACITIVE);
    EXPECT_EQ(vesk::SensorSourceService_Sensor().sensor_type(), vesk::SENSOR_LOCATION);
    EXPECT_EQ(vesk::ServiceDiscoveryResponse().driver_position(), vesk::DRIVER_POSITION_LEFT);
    EXPECT_EQ(vesk::RadioProperties().type(), vesk::AM_RADIO);

    vesk::NavigationStatusService nav;
    EXPECT_EQ(nav.type(), vesk::NavigationStatusService::IMAGE);
    // A default that can be read does not count as present. The has accessor tells an absent type
    // from one that was sent as IMAGE.
    EXPECT_FALSE(nav.has_type());
    nav.set_type(vesk::NavigationStatusService::ENUM);
    nav.Clear();
    EXPECT_EQ(nav.type(), vesk::NavigationStatusService::IMAGE);
}

TEST(SchemaDefaults, ExplicitBoolDefault) {
    vesk::CarConnectedDevices devices;
    // This flag reads true while absent, unlike the usual false for a bool. Turning it off
    // therefore has to be sent explicitly, as 18 00, and Clear switches it back to true.
    EXPECT_TRUE(devices.flag_3());
    EXPECT_FALSE(devices.has_flag_3());
    devices.set_flag_3(false);
    EXPECT_EQ(serialize(devices), "18 00");
    devices.Clear();
    EXPECT_TRUE(devices.flag_3());
}

TEST(SchemaDefaults, AbsentSubMessageReadsDefaultInstance) {
    vesk::UserSwitchRequest request;
    // Comparing addresses shows that reading an absent sub-message returns the shared default
    // instance and creates nothing in the request.
    EXPECT_EQ(&request.selected_device(), &vesk::ConnectedDevice::default_instance());
    EXPECT_EQ(request.selected_device().device_name(), "");
    EXPECT_EQ(request.selected_device().device_id(), 0);
    // The mutable accessor makes the descriptor present even with nothing set.
    vesk::Service service;
    service.set_id(4);
    EXPECT_FALSE(service.has_media_playback_service());
    // Called for its side effect. From here on the service is written with 4A 00, so the mutable
    // accessor must not be used just to look at a descriptor.
    service.mutable_media_playback_service();
    EXPECT_TRUE(service.has_media_playback_service());
    EXPECT_EQ(serialize(service), "08 04 4A 00");
}

TEST(SchemaDefaults, TypeNames) {
    EXPECT_EQ(vesk::ChannelOpenResponse().GetTypeName(), "vesk.ChannelOpenResponse");
    EXPECT_EQ(common::HeadUnitInfo().GetTypeName(), "common.HeadUnitInfo");
    EXPECT_EQ(common::PhoneInfo().GetTypeName(), "common.PhoneInfo");
    // Nested types are joined by an underscore in C++ but by a dot in the schema name.
    EXPECT_EQ(vesk::InputSourceService_TouchScreen().GetTypeName(), "vesk.InputSourceService.TouchScreen");
    EXPECT_EQ(vesk::NavigationStatusService_ImageOptions().GetTypeName(),
              "vesk.NavigationStatusService.ImageOptions");
}

TEST(SchemaDefaults, VersionRequestBody) {
    // Type, major and minor as big-endian u16, then the empty options.
    auto be16 = [](int v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
    vesk::VersionRequestOptions options;
    // The empty options add no bytes, so the body is exactly three 16-bit numbers: type 1, major
    // version 4 and minor version 3.
    std::string body = be16(vesk::MESSAGE_VERSION_REQUEST) + be16(vesk::PROTOCOL_MAJOR_VERSION) +
                       be16(vesk::PROTOCOL_MINOR_VERSION) + options.SerializeAsString();
    EXPECT_EQ(toHex(body), "00 01 00 04 00 03");
    EXPECT_EQ(toHex(be16(vesk::MESSAGE_UNEXPECTED_MESSAGE)), "00 FF");
    EXPECT_EQ(toHex(be16(vesk::MESSAGE_INTERNAL_ERROR)), "0F FF");
    EXPECT_EQ(toHex(be16(vesk::MESSAGE_FRAMING_ERROR)), "FF FF");
}

// ---------------------------------------------------------------------------
// Enum membership at the boundaries, names and parsing.

struct ValidCase {
    const char* name;
    // The generated check functions all take an int and return a bool, so one pointer type fits
    // every enum in the table.
    bool (*isValid)(int);
    int value;
    bool valid;
};

// Rows sit on both sides of an edge, because several enums have gaps that a simple range check
// would miss. MessageStatus accepts -250 and -255 but not -252 between them; KeyCode accepts 263
// and 268 but neither 264 nor 267. LocationCharacterization accepts 256 but not 3, so a
// combination of flags is not a member.
const ValidCase kValidCases[] = {
    {"MessageStatus", vesk::MessageStatus_IsValid, 1, true},
    {"MessageStatus", vesk::MessageStatus_IsValid, 2, false},
    {"MessageStatus", vesk::MessageStatus_IsValid, -25, true},
    {"MessageStatus", vesk::MessageStatus_IsValid, -26, false},
    {"MessageStatus", vesk::MessageStatus_IsValid, -249, false},
    {"MessageStatus", vesk::MessageStatus_IsValid, -250, true},
    {"MessageStatus", vesk::MessageStatus_IsValid, -252, false},
    {"MessageStatus", vesk::MessageStatus_IsValid, -255, true},
    {"MessageStatus", vesk::MessageStatus_IsValid, -256, false},
    {"ControlMessageType", vesk::ControlMessageType_IsValid, 0, false},
    {"ControlMessageType", vesk::ControlMessageType_IsValid, 9, true},
    {"ControlMessageType", vesk::ControlMessageType_IsValid, 10, false},
    {"ControlMessageType", vesk::ControlMessageType_IsValid, 26, true},
    {"ControlMessageType", vesk::ControlMessageType_IsValid, 27, false},
    {"ControlMessageType", vesk::ControlMessageType_IsValid, 255, true},
    {"ControlMessageType", vesk::ControlMessageType_IsValid, 256, false},
    {"ControlMessageType", vesk::ControlMessageType_IsValid, 4095, true},
    {"ControlMessageType", vesk::ControlMessageType_IsValid, 65535, true},
    {"FragInfo", vesk::FragInfo_IsValid, 3, true},
    {"FragInfo", vesk::FragInfo_IsValid, 4, false},
    {"FragInfo", vesk::FragInfo_IsValid, -1, false},
    {"VeskConstants", vesk::VeskConstants_IsValid, 3, true},
    {"VeskConstants", vesk::VeskConstants_IsValid, 5, false},
    {"VeskConstants", vesk::VeskConstants_IsValid, 30515, true},
    {"KeyCode", vesk::KeyCode_IsValid, 263, true},
    {"KeyCode", vesk::KeyCode_IsValid, 264, false},
    {"KeyCode", vesk::KeyCode_IsValid, 267, false},
    {"KeyCode", vesk::KeyCode_IsValid, 268, true},
    {"KeyCode", vesk::KeyCode_IsValid, 272, false},
    {"KeyCode", vesk::KeyCode_IsValid, 65534, false},
    {"KeyCode", vesk::KeyCode_IsValid, 65535, true},
    {"KeyCode", vesk::KeyCode_IsValid, 65544, true},
    {"KeyCode", vesk::KeyCode_IsValid, 65545, false},
    {"BluetoothPairingMethod", vesk::BluetoothPairingMethod_IsValid, -1, true},
    {"BluetoothPairingMethod", vesk::BluetoothPairingMethod_IsValid, 0, false},
    {"BluetoothPairingMethod", vesk::BluetoothPairingMethod_IsValid, 5, false},
    {"LocationCharacterization", vesk::LocationCharacterization_IsValid, 256, true},
    {"LocationCharacterization", vesk::LocationCharacterization_IsValid, 3, false},
    {"LocationCharacterization", vesk::LocationCharacterization_IsValid, 512, false},
    {"SessionConfiguration", vesk::SessionConfiguration_IsValid, 8, true},
    {"SessionConfiguration", vesk::SessionConfiguration_IsValid, 3, false},
    {"EvConnectorType", vesk::EvConnectorType_IsValid, 9, true},
    {"EvConnectorType", vesk::EvConnectorType_IsValid, 10, false},
    {"EvConnectorType", vesk::EvConnectorType_IsValid, 101, true},
    {"UserSwitchStatus", vesk::UserSwitchStatus_IsValid, -9, true},
    {"UserSwitchStatus", vesk::UserSwitchStatus_IsValid, -10, false},
    {"UserSwitchStatus", vesk::UserSwitchStatus_IsValid, 1, false},
    {"FeedbackEvent", vesk::FeedbackEvent_IsValid, 0, false},
    {"FeedbackEvent", vesk::FeedbackEvent_IsValid, 5, true},
    {"FeedbackEvent", vesk::FeedbackEvent_IsValid, 6, false},
    {"DisplayType", vesk::DisplayType_IsValid, 0, true},
    {"DisplayType", vesk::DisplayType_IsValid, 3, false},
    {"MediaCodecType", vesk::MediaCodecType_IsValid, 0, false},
    {"MediaCodecType", vesk::MediaCodecType_IsValid, 7, true},
    {"SensorType", vesk::SensorType_IsValid, 24, true},
    {"SensorType", vesk::SensorType_IsValid, 25, false},
    {"InstrumentClusterType", vesk::NavigationStatusService_InstrumentClusterType_IsValid, 0, false},
    {"InstrumentClusterType", vesk::NavigationStatusService_InstrumentClusterType_IsValid, 2, true},
    {"InstrumentClusterType", vesk::NavigationStatusService_InstrumentClusterType_IsValid, 3, false},
};

TEST(SchemaEnums, IsValidAtBoundaries) {
    for (const ValidCase& c : kValidCases) {
        // All rows share this one check, so the enum name and the value are added to the message
        // to identify the row that failed.
        EXPECT_EQ(c.isValid(c.value), c.valid) << c.name << " " << c.value;
    }
}

TEST(SchemaEnums, NamesAndParse) {
    EXPECT_EQ(vesk::MessageStatus_Name(vesk::STATUS_FRAMING_ERROR), "STATUS_FRAMING_ERROR");
    // An undefined number gives an empty name, not an error, so a caller that logs names has to
    // expect a blank.
    EXPECT_EQ(vesk::MessageStatus_Name(static_cast<vesk::MessageStatus>(-252)), "");
    EXPECT_EQ(vesk::FragInfo_Name(static_cast<vesk::FragInfo>(9)), "");
    EXPECT_EQ(vesk::ControlMessageType_Name(vesk::MESSAGE_FRAMING_ERROR), "MESSAGE_FRAMING_ERROR");
    EXPECT_EQ(vesk::KeyCode_Name(vesk::KEYCODE_TURN_CARD), "KEYCODE_TURN_CARD");
    EXPECT_EQ(vesk::NavigationStatusService_InstrumentClusterType_Name(
                  static_cast<vesk::NavigationStatusService_InstrumentClusterType>(3)),
              "");

    // Starts at a value other than the one parsed next, so that a successful parse is visible.
    vesk::FragInfo frag = vesk::FRAG_FIRST;
    EXPECT_TRUE(vesk::FragInfo_Parse("FRAG_LAST", &frag));
    EXPECT_EQ(frag, vesk::FRAG_LAST);
    // Matching is case-sensitive. This failure and the next leave the output variable alone, which
    // is why it still holds FRAG_LAST afterwards.
    EXPECT_FALSE(vesk::FragInfo_Parse("frag_last", &frag));
    EXPECT_FALSE(vesk::FragInfo_Parse("", &frag));
    EXPECT_EQ(frag, vesk::FRAG_LAST);

    vesk::NavigationStatusService_InstrumentClusterType type = vesk::NavigationStatusService::IMAGE;
    // The value of a nested enum is parsed by its bare name, without the message name in front.
    EXPECT_TRUE(vesk::NavigationStatusService_InstrumentClusterType_Parse("ENUM", &type));
    EXPECT_EQ(type, 2);
    EXPECT_FALSE(vesk::NavigationStatusService_InstrumentClusterType_Parse("IMAGES", &type));
    EXPECT_EQ(type, 2);

    EXPECT_EQ(vesk::NavigationStatusService::InstrumentClusterType_MIN, 1);
    EXPECT_EQ(vesk::NavigationStatusService::InstrumentClusterType_MAX, 2);
    // The array size is the largest value plus one. It is 3 although there are two values, because
    // they start at 1 and index 0 stays unused.
    EXPECT_EQ(vesk::NavigationStatusService::InstrumentClusterType_ARRAYSIZE, 3);
}

// ---------------------------------------------------------------------------
// Message library log lines.

TEST(ProtoLogHandler, LibraryLinesGoThroughVeskLog) {
    std::vector<std::string> lines;
    // The sink keeps a reference to the local vector, so it must be removed before the test
    // returns.
    VeskUtil::SetLogSink([&lines](const std::string& line) { lines.push_back(line); });
    VeskUtil::InstallProtobufLogHandler();
    vesk::PingRequest ping;
    // 10 01 sets report_ping and leaves out the required timestamp. The strict parse fails, and
    // the library logs the missing field.
    EXPECT_FALSE(ping.ParseFromString(fromHex("10 01")));
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // sink writing into a destroyed vector.
    VeskUtil::SetLogSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("protobuf: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("vesk.PingRequest"), std::string::npos) << lines[0];
    // The handler must pass on a single line without a trailing newline.
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

TEST(HexHelper, RoundTripAndBadInput) {
    // Blanks, newlines and lower-case digits are accepted on input; the output always has
    // upper-case pairs separated by one blank.
    EXPECT_EQ(toHex(fromHex("00 0a\nFf 7e")), "00 0A FF 7E");
    EXPECT_EQ(toHex(fromHex("")), "");
    // Separators are optional, and the leading zero byte counts like any other.
    EXPECT_EQ(fromHex("0008").size(), 2u);
    // A single digit is half a byte and is refused instead of being padded; a character that is
    // not a hex digit is refused the same way.
    EXPECT_THROW(fromHex("0"), std::invalid_argument);
    EXPECT_THROW(fromHex("0G"), std::invalid_argument);
}

}  // namespace

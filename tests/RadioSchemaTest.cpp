// Wire behaviour of the radio channel's messages: station information, presets, radio state
// and tuner control.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Hex.h"
#include "ParseCases.h"
#include "SchemaCases.h"
#include "protos.pb.h"
#include "radio.pb.h"

namespace {

using google::protobuf::MessageLite;

// Fills in type and channel, which together are enough for a complete RadioStationInfo: the table
// below shows that leaving out the channel, or receiving an unrecognised type, makes it
// incomplete. Subchannel and metadata stay absent, so a case that wants them adds them afterwards.
vesk::RadioStationInfo station(vesk::RadioType type, int channel) {
    vesk::RadioStationInfo info;
    info.set_type(type);
    info.set_channel(channel);
    return info;
}

// ---------------------------------------------------------------------------
// Messages built as the radio endpoint builds them, against their bytes (checked with
// protoc --encode where no reference bytes exist).

struct BuildCase {
    const char* name;
    // A factory rather than a stored message, so the message is created when the test runs and
    // each call returns a fresh one that the caller owns.
    std::function<std::unique_ptr<MessageLite>()> build;
    // Expected completeness, meaning that the required fields are present at all nesting levels.
    // The test applies it twice: to IsInitialized() on the built message and to the result of
    // parsing the bytes back.
    bool initialized;
    // Expected wire bytes as hex text. Incomplete messages have them too, and an empty string is
    // the correct encoding of a message with nothing set.
    const char* hex;
};

// T is deduced as the concrete message type and taken by value, so the heap copy keeps its full
// type when it is handed out as a MessageLite pointer. Taking a MessageLite here instead would
// lose the derived fields.
template <typename T>
std::unique_ptr<MessageLite> own(T message) {
    return std::unique_ptr<MessageLite>(new T(std::move(message)));
}

// Setting a field to zero, false or an empty string still writes it, because these messages track
// presence. AM_RADIO, for instance, is 0 and appears as 08 00, while an unset field adds no bytes.
const BuildCase kBuildCases[] = {
    {"station with type and channel", [] { return own(station(vesk::FM_RADIO, 5)); }, true,
     "08 01 10 05"},
    {"station with subchannel",
     [] {
         // 531 needs a two-byte varint: the low seven bits are 19, sent as 93 with the
         // continuation bit, then 04, giving 4 * 128 + 19.
         vesk::RadioStationInfo s = station(vesk::AM_RADIO, 531);
         s.set_subchannel(1);
         return own(s);
     },
     true, "08 00 10 93 04 18 01"},
    {"metadata with an empty hd station info",
     [] {
         vesk::RadioStationMetaData m;
         m.set_value_1(1);
         // A negative integer is sign-extended to 64 bits before encoding, so -1 takes ten bytes,
         // nine FF and a final 01.
         m.set_value_2(-1);
         // Calling the mutable accessor is enough to mark the submessage present, which yields tag
         // 22 with length 00.
         m.mutable_hd_station_info();
         return own(m);
     },
     true, "08 01 10 FF FF FF FF FF FF FF FF FF 01 22 00"},
    {"hd station info with every kind of item",
     [] {
         // Submessages are length-prefixed, so adding or changing an item also alters the lengths
         // around it. Here psd is 14 hex (20 bytes) and sis is 19 hex (25 bytes), of which the
         // location's two little-endian doubles with their tags take 18.
         vesk::HdRadioStationInfo hd;
         hd.set_acquisition_state(vesk::ACQUIRED_HD);
         hd.set_value_2(1);
         hd.mutable_psd()->set_text_1("a");
         hd.mutable_psd()->mutable_comment()->set_text_2("c");
         hd.mutable_psd()->mutable_commercial()->set_value_1(1);
         hd.mutable_psd()->mutable_commercial()->set_text_7("x");
         hd.mutable_psd()->mutable_artist_experience()->set_text_1("e");
         hd.mutable_sis()->set_value_1(2);
         hd.mutable_sis()->mutable_station_location()->set_latitude(1);
         // The zero longitude has to be set explicitly, since a location with one coordinate
         // counts as incomplete.
         hd.mutable_sis()->mutable_station_location()->set_longitude(0);
         hd.mutable_sis()->set_text_7("s");
         return own(hd);
     },
     true,
     "08 02 10 01 1A 14 0A 01 61 2A 03 12 01 63 32 05 08 01 3A 01 78 3A 03 0A 01 65 22 19 08 02 22 "
     "12 09 00 00 00 00 00 00 F0 3F 11 00 00 00 00 00 00 00 00 3A 01 73"},
    {"sis location with one coordinate makes the notification incomplete",
     [] {
         // Completeness is checked recursively: the missing longitude lies five submessages down,
         // yet it makes the whole notification uninitialised. The lengths 15, 0F, 0D, 0B and 09
         // hex shrink towards the location, which holds one tagged double.
         vesk::RadioStationInfoNotification n;
         n.set_radio_id(1);
         *n.mutable_station_info() = station(vesk::FM_HD_RADIO, 7);
         n.mutable_station_info()
             ->mutable_meta_data()
             ->mutable_hd_station_info()
             ->mutable_sis()
             ->mutable_station_location()
             ->set_latitude(0);
         return own(n);
     },
     false, "08 01 12 15 08 03 10 07 22 0F 22 0D 22 0B 22 09 09 00 00 00 00 00 00 00 00"},
    {"station notification without channel",
     [] {
         vesk::RadioStationInfoNotification n;
         n.set_radio_id(1);
         // Sets the type directly instead of using station(), because that helper would also
         // supply the channel whose absence is under test.
         n.mutable_station_info()->set_type(vesk::FM_RADIO);
         return own(n);
     },
     false, "08 01 12 02 08 01"},
    {"active radio with status success",
     [] {
         vesk::ActiveRadioNotification n;
         // STATUS_SUCCESS is 0 but differs from the field's default, so its explicit 08 00 carries
         // meaning for the receiver.
         n.set_status(vesk::STATUS_SUCCESS);
         n.set_radio_id(2);
         *n.mutable_station_info() = station(vesk::DAB_RADIO, 9);
         return own(n);
     },
     true, "08 00 10 02 1A 04 08 04 10 09"},
    {"active radio without radio id",
     [] {
         vesk::ActiveRadioNotification n;
         n.set_status(vesk::STATUS_SUCCESS);
         return own(n);
     },
     false, "08 00"},
    {"no preset lists", [] { return own(vesk::StationPresetsNotification()); }, true, ""},
    {"preset list with an empty name",
     [] {
         vesk::StationPresetsNotification n;
         n.add_preset_lists()->set_name("");
         return own(n);
     },
     true, "12 02 0A 00"},
    {"preset without channel makes the presets notification incomplete",
     [] {
         vesk::StationPresetsNotification n;
         // The list itself is reached through add_preset_lists(), and the incomplete preset inside
         // it is enough to fail the outer message.
         n.add_preset_lists()->add_presets()->set_type(vesk::FM_RADIO);
         return own(n);
     },
     false, "12 04 1A 02 08 01"},
    {"radio state with flag 1 false and flag 2 absent",
     [] {
         vesk::RadioStateNotification n;
         // An explicit false is sent as 08 00, whereas the untouched flag 2 leaves no trace
         // between keys 08 and 18.
         n.set_flag_1(false);
         n.set_active_radio_id(3);
         *n.mutable_station_info() = station(vesk::FM_RADIO, 1);
         return own(n);
     },
     true, "08 00 18 03 22 04 08 01 10 01"},
    {"radio state without station info",
     [] {
         vesk::RadioStateNotification n;
         n.set_flag_1(true);
         n.set_flag_2(true);
         n.set_active_radio_id(3);
         return own(n);
     },
     false, "08 01 10 01 18 03"},
    {"radio state with lists, metadata and rds",
     [] {
         vesk::RadioStateNotification n;
         n.set_flag_1(false);
         n.set_active_radio_id(2);
         // The pointer refers to the submessage inside n. The assignment through it replaces the
         // whole station, so subchannel and metadata must be filled in after it or they would be
         // wiped.
         vesk::RadioStationInfo* s = n.mutable_station_info();
         *s = station(vesk::FM_RADIO, 101100);
         s->set_subchannel(0);
         vesk::RadioStationMetaData* m = s->mutable_meta_data();
         m->set_value_1(3);
         m->set_value_2(-1);
         vesk::RdsData* rds = m->mutable_rds();
         // Repeated integers go out unpacked, one key per element: 08 01 08 02.
         rds->add_values_1(1);
         rds->add_values_1(2);
         rds->set_value_2(0);
         rds->set_value_3(5);
         rds->set_text_4("");
         rds->set_value_5(6);
         rds->set_text_6("A");
         rds->set_text_7("");
         rds->set_flag_8(true);
         rds->set_flag_9(false);
         m->mutable_hd_station_info();
         *n.add_stations() = station(vesk::AM_RADIO, 531);
         // Edits the element just appended, whose index is 0 because the list was empty before.
         n.mutable_stations(0)->set_subchannel(1);
         vesk::StationPresetList* list = n.add_preset_lists();
         list->set_name("");
         list->add_restricted_station_types(4);
         vesk::StationPreset* preset = list->add_presets();
         preset->set_type(vesk::DAB_RADIO);
         preset->set_channel(7);
         preset->set_subchannel(2);
         return own(n);
     },
     true,
     "08 00 18 02 22 30 08 01 10 EC 95 06 18 00 22 26 08 03 10 FF FF FF FF FF FF FF FF FF 01 1A 15 "
     "08 01 08 02 10 00 18 05 22 00 28 06 32 01 41 3A 00 40 01 48 00 22 00 2A 07 08 00 10 93 04 18 "
     "01 32 0C 0A 00 10 04 1A 06 08 04 10 07 18 02"},
    {"step request for radio 2",
     [] {
         vesk::StepChannelRequest r;
         r.set_radio_id(2);
         r.set_flag_2(true);
         r.set_flag_3(false);
         return own(r);
     },
     true, "08 02 10 01 18 00"},
    {"tune response with a ten-byte status",
     [] {
         vesk::TuneToStationResponse r;
         // The status is a negative enum value, -19, and enums are sign-extended like int32, hence
         // ED, eight FF and 01.
         r.set_status(vesk::STATUS_RADIO_INVALID_STATION);
         r.set_radio_id(1);
         return own(r);
     },
     true, "08 ED FF FF FF FF FF FF FF FF 01 10 01"},
    {"scan response with radio id only",
     [] {
         vesk::ScanStationsResponse r;
         r.set_radio_id(4);
         return own(r);
     },
     true, "10 04"},
    {"empty mute response", [] { return own(vesk::MuteRadioResponse()); }, true, ""},
    {"empty radio source request", [] { return own(vesk::RadioSourceRequest()); }, true, ""},
    {"program list without stations",
     [] {
         vesk::GetProgramListResponse r;
         r.set_status(vesk::STATUS_SUCCESS);
         r.set_radio_id(1);
         r.set_flag_3(true);
         return own(r);
     },
     true, "08 00 10 01 18 01"},
    {"program list with an incomplete station",
     [] {
         vesk::GetProgramListResponse r;
         r.set_status(vesk::STATUS_SUCCESS);
         r.set_radio_id(1);
         r.set_flag_3(false);
         // The response's own fields are all set; the added station has a channel but no type, and
         // that alone makes the result incomplete.
         r.add_stations()->set_channel(3);
         return own(r);
     },
     false, "08 00 10 01 18 00 22 02 10 03"},
    {"traffic update with an incident",
     [] {
         vesk::GetTrafficUpdateResponse r;
         r.set_status(vesk::STATUS_SUCCESS);
         r.set_radio_id(1);
         vesk::TrafficIncident* incident = r.add_incidents();
         incident->set_value_1(5);
         // 48.5 and -2.25 are exactly representable as doubles, so their bytes are exact: 40 48 40
         // and 02 C0 are the high ends in little-endian order.
         incident->mutable_location()->set_latitude(48.5);
         incident->mutable_location()->set_longitude(-2.25);
         incident->set_value_3(-3);
         return own(r);
     },
     true,
     "08 00 10 01 1A 21 08 05 12 12 09 00 00 00 00 00 40 48 40 11 00 00 00 00 00 00 02 C0 18 FD FF "
     "FF FF FF FF FF FF FF 01"},
    {"traffic incident whose location lacks its longitude",
     [] {
         vesk::GetTrafficUpdateResponse r;
         r.set_status(vesk::STATUS_SUCCESS);
         r.set_radio_id(1);
         vesk::TrafficIncident* incident = r.add_incidents();
         incident->set_value_1(1);
         // Latitude 0 still counts as present, so the longitude is what is missing here.
         incident->mutable_location()->set_latitude(0);
         incident->set_value_3(1);
         return own(r);
     },
     false, "08 00 10 01 1A 0F 08 01 12 09 09 00 00 00 00 00 00 00 00 18 01"},
};

class RadioSchemaBuildTest : public testing::TestWithParam<BuildCase> {};

// Checks both directions for a row: the built message must give the listed bytes, and those bytes
// must parse with the same completeness.
TEST_P(RadioSchemaBuildTest, SerializesToTheExpectedBytes) {
    const BuildCase& c = GetParam();
    std::unique_ptr<MessageLite> message = c.build();
    EXPECT_EQ(c.initialized, message->IsInitialized());
    // The expected text goes through fromHex and toHex first, so it is compared in toHex's layout
    // rather than as typed in the table.
    EXPECT_EQ(toHex(fromHex(c.hex)), hexOf(*message));
    // New() creates an empty message of the same concrete type, and the caller owns it.
    // ParseFromString also returns false for well-formed bytes that lack a required field, which
    // is why the initialized flag fits here.
    std::unique_ptr<MessageLite> back(message->New());
    EXPECT_EQ(c.initialized, back->ParseFromString(fromHex(c.hex)));
}

// Googletest needs generated names to be unique within one instantiation. The two tables may share
// a case name, as "empty mute response" does, because they feed different suites.
INSTANTIATE_TEST_SUITE_P(Radio, RadioSchemaBuildTest, testing::ValuesIn(kBuildCases), CaseNames());

// ---------------------------------------------------------------------------
// Received bytes: whether they parse, and what they serialise back to.

const ParseCase kParseCases[] = {
    {"step request without flag 3", &vesk::StepChannelRequest::default_instance(), "08 02 10 01",
     false, "08 02 10 01"},
    {"step request with all three fields", &vesk::StepChannelRequest::default_instance(),
     "18 01 08 02 10 00", true, "08 02 10 00 18 01"},
    {"mute request with mute only", &vesk::MuteRadioRequest::default_instance(), "10 01", true,
     "10 01"},
    {"tune request without channel", &vesk::TuneToStationRequest::default_instance(), "08 01",
     false, "08 01"},
    {"scan request without flag 4", &vesk::ScanStationsRequest::default_instance(),
     "08 01 10 01 18 01", false, "08 01 10 01 18 01"},
    {"packed rds integers are written unpacked", &vesk::RdsData::default_instance(), "0A 02 01 02",
     true, "08 01 08 02"},
    {"station type 7 is kept as unknown", &vesk::RadioStationInfo::default_instance(),
     "08 07 10 01", false, "10 01 08 07"},
    {"acquisition state 7 is kept as unknown", &vesk::HdRadioStationInfo::default_instance(),
     "08 07 10 02", true, "10 02 08 07"},
    {"presets notification holds key 1 as unknown",
     &vesk::StationPresetsNotification::default_instance(), "08 01", true, "08 01"},
    {"step response with status 7", &vesk::StepChannelResponse::default_instance(), "08 07 10 01",
     true, "10 01 08 07"},
    {"tune response with status 7", &vesk::TuneToStationResponse::default_instance(), "08 07 10 01",
     false, "10 01 08 07"},
    {"empty mute response", &vesk::MuteRadioResponse::default_instance(), "", true, ""},
    {"radio source request with undefined fields", &vesk::RadioSourceRequest::default_instance(),
     "08 05 12 01 41", true, "08 05 12 01 41"},
    {"truncated length", &vesk::SelectActiveRadioRequest::default_instance(), "08 01 12 05 41",
     false, nullptr},
};

// An undeclared enum number is kept as an unknown field and written after the known ones, so 08 07
// 10 01 comes back as 10 01 08 07. Whether the parse succeeds then depends on the field: a tune
// response requires its status and fails, a step response does not. Known fields are rewritten in
// field-number order whatever order they arrived in.
class RadioSchemaParseTest : public testing::TestWithParam<ParseCase> {};

// Rows missing a required field expect a failed parse yet still list output bytes. The truncated
// row has nullptr instead: its length announces five bytes and one follows.
TEST_P(RadioSchemaParseTest, ParsesAsExpected) {
    expectParseCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Radio, RadioSchemaParseTest, testing::ValuesIn(kParseCases), CaseNames());

TEST(RadioSchemaValues, ParsedFieldsAndDefaults) {
    vesk::MuteRadioRequest mute;
    ASSERT_TRUE(mute.ParseFromString(fromHex("10 01")));
    // The radio id was not in the input, so the getter returns its default of 0.
    EXPECT_EQ(0, mute.radio_id());
    EXPECT_TRUE(mute.mute());

    vesk::TuneToStationRequest tune;
    ASSERT_TRUE(tune.ParseFromString(fromHex("08 01 10 05")));
    // The getter alone cannot tell an absent subchannel from one sent as 0; has_subchannel() can.
    EXPECT_FALSE(tune.has_subchannel());
    EXPECT_EQ(0, tune.subchannel());

    vesk::ScanStationsResponse scan;
    ASSERT_TRUE(scan.ParseFromString(fromHex("10 04")));
    // An absent status reads as STATUS_UNSOLICITED_MESSAGE, not as success, so code reading it
    // without has_status() does not mistake a missing status for 0.
    EXPECT_EQ(vesk::STATUS_UNSOLICITED_MESSAGE, scan.status());
    EXPECT_FALSE(scan.flag_3());

    vesk::ActiveRadioNotification active;
    ASSERT_TRUE(active.ParseFromString(fromHex("10 02")));
    EXPECT_EQ(vesk::STATUS_UNSOLICITED_MESSAGE, active.status());
    // Moves the status away from its default first, so the check after Clear() shows that the
    // default is restored rather than the field zeroed.
    active.set_status(vesk::STATUS_SUCCESS);
    active.Clear();
    EXPECT_EQ(vesk::STATUS_UNSOLICITED_MESSAGE, active.status());

    vesk::StepChannelResponse step;
    ASSERT_TRUE(step.ParseFromString(fromHex("08 07 10 01")));
    // Status 7 is not a declared value, so the field stays unset and reads as the default.
    EXPECT_FALSE(step.has_status());
    EXPECT_EQ(vesk::STATUS_UNSOLICITED_MESSAGE, step.status());

    vesk::RdsData packed;
    vesk::RdsData unpacked;
    // 0A 02 01 02 is the packed form, one key and a byte length, and 08 01 08 02 repeats the key.
    // The parser accepts both, and they then serialise identically.
    ASSERT_TRUE(packed.ParseFromString(fromHex("0A 02 01 02")));
    ASSERT_TRUE(unpacked.ParseFromString(fromHex("08 01 08 02")));
    ASSERT_EQ(2, packed.values_1_size());
    EXPECT_EQ(hexOf(unpacked), hexOf(packed));

    EXPECT_EQ("vesk.RadioStationInfo", vesk::RadioStationInfo().GetTypeName());
    EXPECT_EQ("vesk.StationPreset", vesk::StationPreset().GetTypeName());
    EXPECT_EQ("vesk.GetTrafficUpdateResponse", vesk::GetTrafficUpdateResponse().GetTypeName());
}

TEST(RadioSchemaEnums, IdsAndAcquisitionStates) {
    // The numbers just outside the range are rejected and all 25 inside it are accepted, so adding
    // an id at either end or leaving a gap breaks this test.
    EXPECT_FALSE(vesk::RadioMessageId_IsValid(0x8000));
    EXPECT_FALSE(vesk::RadioMessageId_IsValid(0x801A));
    for (int id = 0x8001; id <= 0x8019; ++id) EXPECT_TRUE(vesk::RadioMessageId_IsValid(id)) << id;
    EXPECT_EQ(0x8012, vesk::RADIO_MESSAGE_RADIO_STATION_INFO_NOTIFICATION);
    EXPECT_EQ(0x8019, vesk::RADIO_MESSAGE_STATE_NOTIFICATION);
    EXPECT_EQ("RADIO_MESSAGE_RADIO_SOURCE_REQUEST",
              vesk::RadioMessageId_Name(vesk::RADIO_MESSAGE_RADIO_SOURCE_REQUEST));

    // The cast makes a value with no declared name, for which the generated function returns an
    // empty string.
    EXPECT_EQ("", vesk::HdAcquisionState_Name(static_cast<vesk::HdAcquisionState>(3)));
    // Starts from a value other than the expected one, so the comparison shows that the parse
    // wrote to it.
    vesk::HdAcquisionState state = vesk::ANALOG;
    EXPECT_TRUE(vesk::HdAcquisionState_Parse("ACQUIRED_HD", &state));
    EXPECT_EQ(vesk::ACQUIRED_HD, state);
    EXPECT_FALSE(vesk::HdAcquisionState_Parse("DIGITAL", &state));
    EXPECT_FALSE(vesk::HdAcquisionState_IsValid(3));
}

}  // namespace

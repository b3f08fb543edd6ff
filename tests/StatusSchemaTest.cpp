// Messages of the navigation status, phone status, media playback status and media browser
// channels: encodings (expected bytes from protoc --encode of these files), required fields,
// out-of-range enums and defaults.
#include <gtest/gtest.h>

#include <string>

#include "Hex.h"
#include "ParseCases.h"
#include "SchemaCases.h"
#include "instrument_cluster.pb.h"
#include "media_browser.pb.h"
#include "media_playback_status.pb.h"
#include "navigation_status.pb.h"
#include "phone_status.pb.h"

namespace {

// Returns false for malformed bytes and also when a required field is missing at some depth.
// ParseFromArray clears the message first, so one object can be reused for several inputs.
bool parses(google::protobuf::MessageLite* message, const std::string& hex) {
    const std::string bytes = fromHex(hex);
    return message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// Parses `hex` as Msg and serialises it again: the bytes must come back unchanged.
template <typename Msg>
void expectRoundTrip(const std::string& hex) {
    // The text must match exactly, so callers pass known fields in field-number order with
    // shortest-form varints, as the serialiser writes them. A failed ASSERT leaves only this
    // helper; the calling test goes on to its next check.
    Msg msg;
    ASSERT_TRUE(parses(&msg, hex)) << hex;
    EXPECT_EQ(hexOf(msg), hex);
}

// ---------------------------------------------------------------------------------------------
// Navigation status.

TEST(StatusSchemaTest, NavigationIdsAndEncodings) {
    EXPECT_EQ(vesk::INSTRUMENT_CLUSTER_START, 0x8001);
    EXPECT_EQ(vesk::INSTRUMENT_CLUSTER_NAVIGATION_CURRENT_POSITION, 0x8007);
    EXPECT_FALSE(vesk::NavigationStatusMessageId_IsValid(0x8008));

    // Unset fields write no bytes, so fresh messages encode to nothing.
    EXPECT_EQ(hexOf(vesk::NavigationStatusStart()), "");
    EXPECT_EQ(hexOf(vesk::NavigationStatusStop()), "");
    EXPECT_EQ(hexOf(vesk::NavigationState()), "");
    EXPECT_EQ(hexOf(vesk::NavigationCurrentPosition()), "");

    vesk::NavigationStatus status;
    status.set_status(vesk::NavigationStatus::ACTIVE);
    // 08 is the tag of field 1 with wire type 0 (1 << 3 | 0), and 01 is the value of ACTIVE.
    EXPECT_EQ(hexOf(status), "08 01");

    vesk::NavigationNextTurnEvent turn;
    turn.set_road("A");
    turn.set_turn_side(vesk::NavigationNextTurnEvent::RIGHT);
    turn.set_event(vesk::NavigationNextTurnEvent::TURN);
    // The explicit length of 2 is needed: built from the literal alone, the string would end at
    // the leading zero byte and be empty.
    turn.set_image(std::string("\x00\xff", 2));
    turn.set_turn_number(2);
    turn.set_turn_angle(90);
    // 0A is field 1 with wire type 2, followed by length 01 and 41 for "A". The side is 10 02, the
    // event 18 04, the image 22 02 00 FF, the number 28 02 and the angle 30 5A, where 5A is 90.
    EXPECT_EQ(hexOf(turn), "0A 01 41 10 02 18 04 22 02 00 FF 28 02 30 5A");

    vesk::NavigationNextTurnDistanceEvent distance;
    distance.set_distance(300);
    distance.set_time_seconds(20);
    distance.set_display_distance_e3(300000);
    distance.set_display_distance_unit(vesk::NavigationNextTurnDistanceEvent::METERS);
    // Varints carry seven bits per byte, lowest first: AC 02 is 44 + 2 * 128 = 300, and E0 A7 12
    // is 96 + 39 * 128 + 18 * 16384 = 300000, the same distance times 1000.
    EXPECT_EQ(hexOf(distance), "08 AC 02 10 14 18 E0 A7 12 20 01");

    // Every nested message of the route and the position, in field order.
    expectRoundTrip<vesk::NavigationState>(
        "0A 2A 0A 0F 08 07 10 01 18 A6 FF FF FF FF FF FF FF FF 01 12 03 0A 01 42 1A 0A 0A 04 08 "
        "04 10 01 0A 02 08 01 22 06 0A 01 78 0A 01 79 12 0B 0A 01 44 12 06 08 01 10 02 18 03");
    // Lengths nest, so changing an inner value may mean changing each length around it. The first
    // entry is 0D, 13 bytes: an 11-byte submessage (0A 09 and its nine bytes) and 10 0C. D8 04
    // further on is 88 + 4 * 128 = 600.
    expectRoundTrip<vesk::NavigationCurrentPosition>(
        "0A 0D 0A 09 08 64 12 03 30 2E 31 18 02 10 0C 12 0A 0A 02 08 05 12 01 4C 18 D8 04 1A 03 "
        "0A 01 52");
    vesk::NavigationState state;
    // The ten bytes from A6 to 01 are -90: a negative value is sign-extended to 64 bits before it
    // is encoded. A zigzag field type would give B3 01 instead, so this pins the type of
    // turn_angle too.
    ASSERT_TRUE(parses(&state, "0A 11 0A 0F 08 07 10 01 18 A6 FF FF FF FF FF FF FF FF 01"));
    EXPECT_EQ(state.steps(0).maneuver().type(), vesk::NavigationManeuver::TURN_NORMAL_LEFT);
    EXPECT_EQ(state.steps(0).maneuver().turn_angle(), -90);
}

TEST(StatusSchemaTest, NavigationRequiredFieldsAndEnums) {
    // A new turn event reads LEFT but has no side; values outside an enum stay absent and
    // are kept as unknown fields.
    vesk::NavigationNextTurnEvent turn;
    EXPECT_FALSE(turn.has_turn_side());
    EXPECT_EQ(turn.turn_side(), vesk::NavigationNextTurnEvent::LEFT);
    // The leading 0A 00 is an empty but present road, which satisfies the required field. The
    // second field then holds a value its enum lacks: sides 0 and 4, events 15 and 18.
    for (const char* hex : {"0A 00 10 00", "0A 00 10 04", "0A 00 18 0F", "0A 00 18 12"}) {
        SCOPED_TRACE(hex);
        ASSERT_TRUE(parses(&turn, hex));
        EXPECT_FALSE(turn.has_turn_side());
        EXPECT_FALSE(turn.has_event());
        // Unknown fields are written after the known ones. Here the rejected value already comes
        // last, so the bytes come back in the same order.
        EXPECT_EQ(hexOf(turn), hex);
    }
    vesk::NavigationManeuver maneuver;
    // 1E is 30. Neither 30 nor 31 is a maneuver type although 50 is, so the enum has gaps and a
    // plain range check would not do. The parse still succeeds because type is not required.
    ASSERT_TRUE(parses(&maneuver, "08 1E"));
    EXPECT_FALSE(maneuver.has_type());
    EXPECT_FALSE(vesk::NavigationManeuver_NavigationType_IsValid(31));
    EXPECT_TRUE(vesk::NavigationManeuver_NavigationType_IsValid(50));
    EXPECT_TRUE(vesk::NavigationNextTurnEvent_NextTurnEnum_IsValid(19));
    EXPECT_EQ(vesk::NavigationLane_LaneDirection::SHARP_LEFT, 6);
    EXPECT_EQ(vesk::NavigationDistance::YARDS, 7);
}

// ---------------------------------------------------------------------------------------------
// Phone status and the instrument-cluster action.

TEST(StatusSchemaTest, PhoneStatusEncodingsAndParsing) {
    EXPECT_EQ(vesk::PHONE_STATUS, 0x8001);
    EXPECT_EQ(vesk::PHONE_STATUS_INPUT, 0x8002);
    // 7 is the last valid action before the gap at 8, while for the call state 7 is already
    // outside.
    EXPECT_FALSE(vesk::InstrumentClusterInput_InstrumentClusterAction_IsValid(8));
    EXPECT_TRUE(vesk::InstrumentClusterInput_InstrumentClusterAction_IsValid(7));
    EXPECT_FALSE(vesk::PhoneStatus_State_IsValid(7));

    vesk::PhoneStatus status;
    vesk::PhoneStatus_Call* call = status.add_calls();
    call->set_phone_state(vesk::PhoneStatus::IN_CALL);
    call->set_duration(65);
    call->set_number("+1");
    call->set_id("c1");
    call->set_number_type("mobile");
    call->set_thumbnail(std::string("\xff\xd8", 2));  // Not UTF-8: carried as it is.
    // status owns both calls; the pointer is only moved on to the second one.
    call = status.add_calls();
    call->set_phone_state(vesk::PhoneStatus::INCOMING);
    // Setting a field to zero still marks it present, so 10 00 is written. The duration is
    // required, and leaving it unset would make the call incomplete.
    call->set_duration(0);
    status.set_value_2(3);
    // The first call is 18, 24 bytes: 2 for the state, 2 for the duration (41 is 65), 4 for the
    // number, 4 for the id, 8 for the number type and 4 for the thumbnail. The second call holds
    // just its state and the zero duration.
    const std::string statusHex =
        "0A 18 08 01 10 41 1A 02 2B 31 22 02 63 31 2A 06 6D 6F 62 69 6C 65 32 02 FF D8 0A 04 08 "
        "04 10 00 10 03";
    EXPECT_EQ(hexOf(status), statusHex);
    vesk::PhoneStatus parsed;
    ASSERT_TRUE(parses(&parsed, statusHex));
    EXPECT_EQ(parsed.calls(0).thumbnail(), std::string("\xff\xd8", 2));

    vesk::PhoneStatusInput input;
    // mutable_input() creates the nested message and marks it present, which the required input
    // field needs.
    input.mutable_input()->set_action(vesk::InstrumentClusterInput::BACK);
    input.set_text_2("a");
    input.set_text_3("b");
    EXPECT_EQ(hexOf(input), "0A 02 08 06 12 01 61 1A 01 62");
}

// ---------------------------------------------------------------------------------------------
// Media playback status.

TEST(StatusSchemaTest, MediaPlaybackEncodingsAndDefaults) {
    EXPECT_EQ(vesk::MEDIA_PLAYBACK_METADATA, 0x8003);
    EXPECT_FALSE(vesk::MediaPlaybackStatus_State_IsValid(0));

    vesk::MediaPlaybackStatus status;
    // Zero is not a state, so an unset state reads as STOPPED and only has_state() tells it from
    // one that was sent.
    EXPECT_EQ(status.state(), vesk::MediaPlaybackStatus::STOPPED);
    status.set_state(vesk::MediaPlaybackStatus::PLAYING);
    status.set_text_2("src");
    status.set_value_3(42);
    status.set_flag_4(true);
    // An explicit false is written as 28 00; without this call field 5 would be missing from the
    // bytes below.
    status.set_flag_5(false);
    status.set_flag_6(true);
    EXPECT_EQ(hexOf(status), "08 02 12 03 73 72 63 18 2A 20 01 28 00 30 01");
    for (const char* hex : {"08 00", "08 04"}) {
        vesk::MediaPlaybackStatus odd;
        ASSERT_TRUE(parses(&odd, hex));
        // The state is optional here, so an unlisted value does not fail the parse; it only leaves
        // the field absent.
        EXPECT_FALSE(odd.has_state());
        EXPECT_EQ(odd.state(), vesk::MediaPlaybackStatus::STOPPED);
    }

    vesk::MediaPlaybackMetadata metadata;
    metadata.set_text_1("A");
    metadata.set_text_2("B");
    metadata.set_text_3("C");
    metadata.set_text_4("D");
    metadata.set_text_5("E");
    metadata.set_value_6(7);
    // -5 takes ten bytes on the wire, FB through 01, through the same sign extension as a negative
    // turn angle.
    metadata.set_value_7(-5);
    EXPECT_EQ(
        hexOf(metadata),
        "0A 01 41 12 01 42 1A 01 43 22 01 44 2A 01 45 30 07 38 FB FF FF FF FF FF FF FF FF 01");

    vesk::InstrumentClusterInput action;
    // UNKNOWN is 0 but still has to be set: action is required, and an input without it does not
    // parse.
    action.set_action(vesk::InstrumentClusterInput::UNKNOWN);
    EXPECT_EQ(hexOf(action), "08 00");
}

// ---------------------------------------------------------------------------------------------
// Media browser.

TEST(StatusSchemaTest, MediaBrowserEncodings) {
    EXPECT_EQ(vesk::MEDIA_ROOT_NODE, 0x8001);
    EXPECT_EQ(vesk::MEDIA_BROWSE_INPUT, 0x8006);
    EXPECT_FALSE(vesk::MediaBrowserMessageId_IsValid(0x8007));
    EXPECT_FALSE(vesk::MediaList_Type_IsValid(6));

    // Only the first of the two sources carries field 3 (1A 01 78), so both forms of the entry are
    // covered.
    expectRoundTrip<vesk::MediaRootNode>(
        "0A 01 72 12 0B 0A 02 73 31 12 02 53 31 1A 01 78 12 08 0A 02 73 32 12 02 53 32");
    // The FF run ending in 01 is -1 in field 2, so that field has to keep its sign through the
    // round trip.
    expectRoundTrip<vesk::MediaSourceNode>(
        "0A 06 0A 01 73 12 01 53 10 FF FF FF FF FF FF FF FF FF 01 18 04 22 0D 0A 01 6C 10 03 1A "
        "02 74 33 22 02 74 34");
    expectRoundTrip<vesk::MediaListNode>(
        "0A 05 0A 01 6C 10 02 10 01 18 02 22 0C 0A 01 61 12 01 62 1A 01 63 22 01 64 22 06 0A 01 "
        "65 12 01 66");
    // 80 D0 AC F3 0E is 4000000000, above the signed 32-bit maximum. An int32 field would read it
    // as negative and write ten bytes back, which would break the comparison.
    expectRoundTrip<vesk::MediaSongNode>("0A 06 0A 01 61 12 01 62 12 01 6E 18 80 D0 AC F3 0E");

    vesk::MediaGetNode get;
    // flag_3 defaults to true, so reading false means that the sender wrote it. Clear() must
    // restore that default, not zero.
    EXPECT_TRUE(get.flag_3());
    EXPECT_EQ(hexOf(get), "");
    get.set_flag_3(false);
    get.Clear();
    EXPECT_TRUE(get.flag_3());
    get.set_text_1("A");
    get.set_value_2(5);
    get.set_flag_3(false);
    EXPECT_EQ(hexOf(get), "0A 01 41 10 05 18 00");
    get.set_value_2(-1);
    // Equal to the default, yet written as 18 01, because presence and not the value decides what
    // is serialised.
    get.set_flag_3(true);
    EXPECT_EQ(hexOf(get), "0A 01 41 10 FF FF FF FF FF FF FF FF FF 01 18 01");
    vesk::MediaGetNode parsedGet;
    ASSERT_TRUE(parses(&parsedGet, "0A 00"));
    EXPECT_TRUE(parsedGet.flag_3());

    vesk::MediaBrowserInput input;
    input.mutable_input()->set_action(vesk::InstrumentClusterInput::ENTER);
    input.set_text_2("");
    // The empty text was set, so it appears as 12 00, a field of length zero.
    EXPECT_EQ(hexOf(input), "0A 02 08 05 12 00");
}

TEST(StatusSchemaTest, MediaBrowserCompletenessReachesNestedEntries) {
    vesk::MediaSourceNode node;
    // The source has two empty but present texts (0A 00 12 00) and the list has type 03. The table
    // below drops 10 03 from the same bytes and expects a failure, so a required field missing in
    // a nested entry fails the whole message.
    ASSERT_TRUE(parses(&node, "0A 04 0A 00 12 00 22 04 0A 00 10 03"));
    EXPECT_EQ(node.lists(0).type(), vesk::MediaList::ARTIST);
}

// Received bytes of these channels' messages against their required fields and enums.
const ParseCase kParseCases[] = {
    {"navigation status: status present", &vesk::NavigationStatus::default_instance(), "08 03",
     true, nullptr},
    {"navigation status: status missing", &vesk::NavigationStatus::default_instance(), "", false,
     nullptr},
    {"navigation status: status outside its enum", &vesk::NavigationStatus::default_instance(),
     "08 04", false, nullptr},
    {"turn: road only", &vesk::NavigationNextTurnEvent::default_instance(), "0A 01 41", true,
     nullptr},
    {"turn: empty road", &vesk::NavigationNextTurnEvent::default_instance(), "0A 00", true,
     nullptr},
    {"turn: road missing", &vesk::NavigationNextTurnEvent::default_instance(), "10 02", false,
     nullptr},
    {"distance: distance and time", &vesk::NavigationNextTurnDistanceEvent::default_instance(),
     "08 01 10 02", true, nullptr},
    {"distance: time missing", &vesk::NavigationNextTurnDistanceEvent::default_instance(), "08 01",
     false, nullptr},
    {"distance: distance missing", &vesk::NavigationNextTurnDistanceEvent::default_instance(),
     "10 02", false, nullptr},
    {"phone status: empty", &vesk::PhoneStatus::default_instance(), "", true, nullptr},
    {"phone status: call without duration", &vesk::PhoneStatus::default_instance(), "0A 02 08 01",
     false, nullptr},
    {"phone status: call without state", &vesk::PhoneStatus::default_instance(), "0A 02 10 01",
     false, nullptr},
    {"phone status: call state outside its enum", &vesk::PhoneStatus::default_instance(),
     "0A 04 08 07 10 00", false, nullptr},
    {"phone status input: input without action", &vesk::PhoneStatusInput::default_instance(),
     "0A 00", false, nullptr},
    {"phone status input: no input", &vesk::PhoneStatusInput::default_instance(), "12 01 61", false,
     nullptr},
    {"root node: text only", &vesk::MediaRootNode::default_instance(), "0A 01 72", true, nullptr},
    {"root node: text missing", &vesk::MediaRootNode::default_instance(), "12 06 0A 01 61 12 01 62",
     false, nullptr},
    {"root node: source without its second text", &vesk::MediaRootNode::default_instance(),
     "0A 01 72 12 03 0A 01 61", false, nullptr},
    {"source node: list without type", &vesk::MediaSourceNode::default_instance(),
     "0A 04 0A 00 12 00 22 02 0A 00", false, nullptr},
    {"source node: list of type ARTIST", &vesk::MediaSourceNode::default_instance(),
     "0A 04 0A 00 12 00 22 04 0A 00 10 03", true, nullptr},
    {"source node: list type outside its enum", &vesk::MediaSourceNode::default_instance(),
     "0A 04 0A 00 12 00 22 04 0A 00 10 06", false, nullptr},
    {"source node: source missing", &vesk::MediaSourceNode::default_instance(), "10 01", false,
     nullptr},
    {"list node: no songs", &vesk::MediaListNode::default_instance(), "0A 04 0A 00 10 00", true,
     nullptr},
    {"list node: song without its second text", &vesk::MediaListNode::default_instance(),
     "0A 04 0A 00 10 00 22 02 0A 00", false, nullptr},
    {"song node: complete song", &vesk::MediaSongNode::default_instance(), "0A 04 0A 00 12 00",
     true, nullptr},
    {"song node: song without its second text", &vesk::MediaSongNode::default_instance(),
     "0A 02 0A 00", false, nullptr},
};

// Holds no state; it only hands one table row to each test. In the rows, a required enum with an
// unlisted value counts as missing: navigation status 08 04 fails just as the empty input does,
// whereas an optional enum would let the parse succeed.
class StatusSchemaParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(StatusSchemaParseTest, ParsesAsExpected) {
    expectParseCase(GetParam());
}

// Each row becomes a test of its own, named through CaseNames. GoogleTest needs those names to be
// unique within the suite, so a new row needs a description that differs from the others.
INSTANTIATE_TEST_SUITE_P(Wire, StatusSchemaParseTest, testing::ValuesIn(kParseCases), CaseNames());

}  // namespace

// Wire behaviour of the generic notification messages and of the diagnostics and verification
// vendor-extension commands.

#include <gtest/gtest.h>

#include <string>

#include "Hex.h"
#include "ParseCases.h"
#include "SchemaCases.h"
#include "diagnostics.pb.h"
#include "notification.pb.h"
#include "verification.pb.h"

namespace {

// These tests pin the protobuf encoding of three message groups by comparing serialized bytes with
// hex text and by parsing hex back. They cover field order, required and repeated fields, unknown
// enum values, id ranges and defaults. The first two groups are checked step by step, while the
// verification commands run mainly from a table through a parameterized test, followed by a check
// of ids, defaults and names. The tests share no state and need no particular order.
TEST(NotificationSchema, MessagesInFieldOrder) {
    vesk::GenericNotificationMessage message;
    // The fields are set in the order 3, 2, 1 but are written by field number. The text was set
    // without characters and still appears as 12 00, because presence is tracked separately from
    // content.
    message.set_data(std::string("\x01\x02", 2));
    message.set_text("");
    message.set_id("n1");
    EXPECT_EQ("0A 02 6E 31 12 00 1A 02 01 02", hexOf(message));

    vesk::GenericNotificationAck ack;
    ack.set_id("7");
    EXPECT_EQ("0A 01 37", hexOf(ack));
    // Field 2 arrives before field 1 here; a parser has to accept fields in any order.
    ASSERT_TRUE(ack.ParseFromString(fromHex("10 01 0A 01 37")));
    EXPECT_TRUE(ack.flag_2());

    EXPECT_TRUE(vesk::GenericNotificationSubscribe().IsInitialized());
    EXPECT_EQ("", hexOf(vesk::GenericNotificationUnsubscribe()));
    EXPECT_EQ("vesk.GenericNotificationAck", ack.GetTypeName());

    // Probes both edges of the range: 0x8001 to 0x8004 are valid and the neighbours on either side
    // are not.
    EXPECT_FALSE(vesk::GenericNotificationMessageId_IsValid(0x8000));
    EXPECT_TRUE(vesk::GenericNotificationMessageId_IsValid(0x8001));
    EXPECT_TRUE(vesk::GenericNotificationMessageId_IsValid(0x8004));
    EXPECT_FALSE(vesk::GenericNotificationMessageId_IsValid(0x8005));
}

TEST(DiagnosticsSchema, BugReportCommands) {
    vesk::TormelDiagnosticsBugReportResponse response;
    // The repeated field is written unpacked, so each value carries its own tag byte 10.
    response.add_value_2(1);
    response.add_value_2(2);
    EXPECT_TRUE(response.IsInitialized());
    EXPECT_EQ("10 01 10 02", hexOf(response));
    // A negative int32 is sign-extended to 64 bits before encoding, so -1 takes ten bytes after
    // the tag.
    response.add_value_2(-1);
    EXPECT_EQ("10 01 10 02 10 FF FF FF FF FF FF FF FF FF 01", hexOf(response));

    vesk::TormelDiagnosticsBugReportResponse mixed;
    // Mixes both encodings of a repeated field: a packed run (12 02 01 02) gives 1 and 2, then a
    // single entry (10 03) adds 3 to the same list.
    ASSERT_TRUE(mixed.ParseFromString(fromHex("12 02 01 02 10 03")));
    ASSERT_EQ(3, mixed.value_2_size());
    EXPECT_EQ(1, mixed.value_2(0));
    EXPECT_EQ(2, mixed.value_2(1));
    EXPECT_EQ(3, mixed.value_2(2));

    vesk::TormelDiagnosticsBugReportRequest request;
    // value_1 is required, so parsing input without it returns false.
    EXPECT_FALSE(request.ParseFromString(""));
    ASSERT_TRUE(request.ParseFromString(fromHex("08 05")));
    EXPECT_EQ(5, request.value_1());

    for (int id : {0, 3, 0x8001}) {
        EXPECT_FALSE(vesk::TormelDiagnosticsVendorExtensionMessageId_IsValid(id)) << id;
    }
    EXPECT_TRUE(vesk::TormelDiagnosticsVendorExtensionMessageId_IsValid(1));
    EXPECT_TRUE(vesk::TormelDiagnosticsVendorExtensionMessageId_IsValid(2));
}

// ---------------------------------------------------------------------------
// Verification commands (bytes checked with protoc --encode).

const ParseCase kVerificationCases[] = {
    {"video focus without mode", &vesk::VeskVerificationVideoFocus::default_instance(), "", false,
     ""},
    {"video focus native", &vesk::VeskVerificationVideoFocus::default_instance(), "08 02", true,
     "08 02"},
    {"video focus mode 9", &vesk::VeskVerificationVideoFocus::default_instance(), "08 09", false,
     "08 09"},
    {"audio focus with every field", &vesk::VeskVerificationAudioFocus::default_instance(),
     "18 01 10 FF FF FF FF FF FF FF FF FF 01 08 03", true,
     "08 03 10 FF FF FF FF FF FF FF FF FF 01 18 01"},
    {"audio focus without value 2", &vesk::VeskVerificationAudioFocus::default_instance(), "08 01",
     false, "08 01"},
    {"audio focus state 8", &vesk::VeskVerificationAudioFocus::default_instance(), "08 08 10 00",
     false, "10 00 08 08"},
    {"media sink status ready", &vesk::VeskVerificationMediaSinkStatus::default_instance(),
     "08 04 10 02", true, "08 04 10 02"},
    {"empty set sensor", &vesk::VeskVerificationSetSensor::default_instance(), "", true, ""},
    {"set sensor with an incomplete gear reading",
     &vesk::VeskVerificationSetSensor::default_instance(), "0A 02 42 00", false, "0A 02 42 00"},
    {"set sensor with a gear reading", &vesk::VeskVerificationSetSensor::default_instance(),
     "0A 04 42 02 08 64", true, "0A 04 42 02 08 64"},
    {"inject input without report", &vesk::VeskVerificationInjectInput::default_instance(), "",
     false, ""},
    {"inject input without timestamp", &vesk::VeskVerificationInjectInput::default_instance(),
     "0A 02 10 01", false, "0A 02 10 01"},
    {"inject input with a key", &vesk::VeskVerificationInjectInput::default_instance(),
     "0A 0A 08 05 22 06 0A 04 08 03 10 01", false, "0A 0A 08 05 22 06 0A 04 08 03 10 01"},
    {"inject input with a complete key", &vesk::VeskVerificationInjectInput::default_instance(),
     "0A 0C 08 05 22 08 0A 06 08 03 10 01 18 00", true,
     "0A 0C 08 05 22 08 0A 06 08 03 10 01 18 00"},
    {"screen capture request with a stray field",
     &vesk::VeskVerificationScreenCaptureRequest::default_instance(), "08 01", true, "08 01"},
    {"screen capture response without data",
     &vesk::VeskVerificationScreenCaptureResponse::default_instance(), "", false, ""},
    {"display information response",
     &vesk::VeskVerificationDisplayInformationResponse::default_instance(), "08 01 10 02", true,
     "08 01 10 02"},
    {"bug report response without report",
     &vesk::VeskVerificationBugReportResponse::default_instance(), "", false, ""},
};

// Runs one table row per test. A row holds a name, a message prototype, the input in hex, whether
// parsing succeeds, and the bytes expected when the message is written again. Unknown enum values
// are kept as unknown fields and written last: audio focus "08 08 10 00" comes back as "10 00 08
// 08" and fails, since its required state counts as missing. Incomplete nested messages make the
// outer one fail too.
class VerificationSchemaTest : public testing::TestWithParam<ParseCase> {};

TEST_P(VerificationSchemaTest, ParsesAsExpected) {
    expectParseCase(GetParam());
}

// The row names contain spaces, which GoogleTest does not allow in test names, so a name generator
// is passed along with the values.
INSTANTIATE_TEST_SUITE_P(Commands, VerificationSchemaTest, testing::ValuesIn(kVerificationCases),
                         CaseNames());

TEST(VerificationSchema, IdsDefaultsAndNames) {
    EXPECT_FALSE(vesk::VeskVerificationVendorExtensionMessageId_IsValid(0x8000));
    // Eleven consecutive ids are valid, with the ids just below and just above rejected.
    for (int id = 0x8001; id <= 0x800B; ++id) {
        EXPECT_TRUE(vesk::VeskVerificationVendorExtensionMessageId_IsValid(id)) << id;
    }
    EXPECT_FALSE(vesk::VeskVerificationVendorExtensionMessageId_IsValid(0x800C));

    const vesk::VeskVerificationVideoFocus& focus =
        vesk::VeskVerificationVideoFocus::default_instance();
    // The mode is required, yet reading it while unset still yields a value. The getter therefore
    // cannot tell whether the field was present.
    EXPECT_EQ(vesk::VIDEO_FOCUS_PROJECTED, focus.video_focus_mode());
    EXPECT_EQ(vesk::AUDIO_FOCUS_STATE_INVALID,
              vesk::VeskVerificationAudioFocus::default_instance().audio_focus_state());
    EXPECT_EQ(vesk::Config::STATUS_WAIT,
              vesk::VeskVerificationMediaSinkStatus::default_instance().status());
    // Addresses are compared, not contents: reading an unset nested message returns the shared
    // default instance and allocates nothing.
    EXPECT_EQ(&vesk::SensorBatch::default_instance(),
              &vesk::VeskVerificationSetSensor::default_instance().sensors());
    EXPECT_EQ(&vesk::InputReport::default_instance(),
              &vesk::VeskVerificationInjectInput::default_instance().input());
    EXPECT_EQ("vesk.VeskVerificationSetSensor", vesk::VeskVerificationSetSensor().GetTypeName());
}

}  // namespace

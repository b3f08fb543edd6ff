// Phone status endpoint through the real router: the call list record, the action sender and
// the discovery entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EndpointHarness.h"
#include "LogCapture.h"
#include "PhoneStatusEndpoint.h"
#include "ProtoParse.h"
#include "StatusCallRecorders.h"
#include "phone_status.pb.h"

namespace {

// This id comes back in the discovery entry of the last test, where field 1 is written as 08 06.
constexpr uint8_t kService = 6;

using Lines = std::vector<std::string>;
const Lines kNone;
// What the router answers when a delivery ends in -253: a message of two type bytes and no body.
const Lines kUnexpected{"00 FF"};

class PhoneStatusEndpointTest : public ::testing::Test {
protected:
    PhoneStatusEndpointTest() : phone(kService, &h.router()) {
        phone.setCallbacks(callbacks);
        EXPECT_EQ(h.attach(&phone), 0);
    }

    // The order of these members matters: phone takes the router from h when it is built, so h
    // must come first, and it is destroyed after phone.
    EndpointHarness h;
    std::shared_ptr<PhoneStatusCallRecorder> callbacks =
        std::make_shared<PhoneStatusCallRecorder>();
    PhoneStatusEndpoint phone;
};

TEST_F(PhoneStatusEndpointTest, MessagesFromThePhone) {
    // In the two-call row, 0A 18 opens a call of 24 bytes, 10 41 is duration 65, and the last 10
    // 03 is value2. The truncated row announces 9 bytes but holds one. The closing flag is true
    // just for rows whose body fails to parse; types the endpoint does not take are refused
    // without it.
    const std::vector<EndpointCase> cases = {
        {"empty status", vesk::PHONE_STATUS, "", 0, {"phone value2 0 calls 0"}, kNone, false},
        {"two calls in order, a binary thumbnail as it came",
         vesk::PHONE_STATUS,
         "0A 18 08 01 10 41 1A 02 2B 31 22 02 63 31 2A 06 6D 6F 62 69 6C 65 32 02 FF D8 0A 04 08 "
         "04 10 00 10 03",
         0,
         {"phone value2 3 calls 2 [state 1 number \"+1\" id \"c1\" type \"mobile\" duration 65 "
          "thumbnail [FF D8]] [state 4 number \"\" id \"\" type \"\" duration 0 thumbnail []]"},
         kNone,
         false},
        {"three calls",
         vesk::PHONE_STATUS,
         "0A 04 08 01 10 01 0A 04 08 02 10 02 0A 04 08 06 10 03",
         0,
         {"phone value2 0 calls 3 [state 1 number \"\" id \"\" type \"\" duration 1 thumbnail []] "
          "[state 2 number \"\" id \"\" type \"\" duration 2 thumbnail []] [state 6 number \"\" "
          "id \"\" type \"\" duration 3 thumbnail []]"},
         kNone,
         false},
        {"call without duration", vesk::PHONE_STATUS, "0A 02 08 01", -253, kNone, kUnexpected,
         true},
        {"call without state", vesk::PHONE_STATUS, "0A 02 10 01", -253, kNone, kUnexpected, true},
        {"call state outside its enum", vesk::PHONE_STATUS, "0A 04 08 07 10 00", -253, kNone,
         kUnexpected, true},
        {"truncated", vesk::PHONE_STATUS, "0A 09 08", -253, kNone, kUnexpected, true},
        {"input from the phone", vesk::PHONE_STATUS_INPUT, "0A 02 08 05", -253, kNone, kUnexpected,
         false},
        {"unknown type", 0x8003, "", -253, kNone, kUnexpected, false},
    };
    expectCases(h, cases, [this] { return callbacks->take(); });
}

// Empty calls cost the parser far more than their two bytes each: a body over the parse limit
// is refused before any parsing.
TEST_F(PhoneStatusEndpointTest, ABodyOverTheParseLimitIsRefusedUnparsed) {
    struct Case {
        size_t emptyCalls;
        const char* logLine;
    };
    // At two bytes a call, the first row stays within the limit and the second goes past it. The
    // two type bytes do not count towards the limit, or the first row would be refused too.
    const Case cases[] = {
        {kMaxParsedBytes / 2, "Failed to parse proto at"},  // Parsed: the calls lack fields.
        {kMaxParsedBytes / 2 + 1, "is too long to parse at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.emptyCalls);
        std::string message("\x80\x01", 2);  // PHONE_STATUS
        // The length is passed because the text holds a zero byte, at which a plain C string would
        // end.
        for (size_t i = 0; i < c.emptyCalls; ++i) message.append("\x0A\x00", 2);
        LogCapture log;
        EXPECT_EQ(h.deliverBytes(message), -253);
        EXPECT_EQ(log.count(c.logLine), 1u);
        EXPECT_EQ(h.sent(), kUnexpected);
        EXPECT_EQ(callbacks->take(), kNone);
        h.clearSent();
    }
}

TEST_F(PhoneStatusEndpointTest, ReportActionBytes) {
    EXPECT_EQ(phone.reportAction("", "", 5), 0);
    EXPECT_EQ(phone.reportAction("a", "b", 6), 0);
    EXPECT_EQ(phone.reportAction("", "b", 0), 0);
    // Empty strings leave fields 2 and 3 out, while action 0 is still written as 08 00.
    EXPECT_EQ(h.sent(), (Lines{"80 02 0A 02 08 05", "80 02 0A 02 08 06 12 01 61 1A 01 62",
                               "80 02 0A 02 08 00 1A 01 62"}));
    h.clearSent();
    // The two large values would turn negative in a 32-bit int, so they test the range check from
    // the other side.
    for (unsigned int invalid : {8u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(phone.reportAction("", "", invalid), -20) << invalid;
    }
    EXPECT_EQ(h.close(), 0);
    EXPECT_EQ(phone.reportAction("", "", 5), 0);  // Closed: dropped.
    // Covers the refused values as well, since nothing was cleared after them.
    EXPECT_EQ(h.sent(), kNone);
}

TEST(PhoneStatusEndpointAlone, WithoutCallbacksAndDiscovery) {
    EndpointHarness h;
    PhoneStatusEndpoint phone(kService, &h.router());
    ASSERT_EQ(h.attach(&phone), 0);
    // Without callbacks a well-formed status is still accepted: the result is 0 and no error
    // answer goes out.
    expectCases(h, {{"status", vesk::PHONE_STATUS, "0A 04 08 01 10 00", 0, kNone, kNone, false}},
                [] { return Lines(); });
    EXPECT_EQ(h.descriptorHex(), "08 06 52 00");
}

}  // namespace

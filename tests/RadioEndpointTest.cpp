// Radio endpoint: requests to the host, senders against exact bytes, discovery from the radio
// configuration and the radio state on every channel open.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CallRecord.h"
#include "EndpointHarness.h"
#include "Hex.h"
#include "LogCapture.h"
#include "RadioEndpoint.h"
#include "protos.pb.h"
#include "radio.pb.h"

namespace {

// Appears as 08 05 at the start of each discovery entry below.
constexpr uint8_t kService = 5;

std::string flags(bool a, bool b) {
    return std::to_string(a) + " " + std::to_string(b);
}

// Records every callback as one line; request callbacks return `result`.
class RecordingRadioCallbacks : public IRadioCallbacks, public CallRecord {
public:
    void getRadioStateCallback(RadioStateStruct* state) override {
        // Recorded even when fill is not set, so tests can count how often the state was asked
        // for.
        add("state");
        if (fill) fill(state);
    }
    int tuneToStationCallback(int radioId, int channel, int subchannel) override {
        return record("tune " + std::to_string(radioId) + " " + std::to_string(channel) + " " +
                      std::to_string(subchannel));
    }
    int stepChannelCallback(int radioId, bool flag2, bool flag3) override {
        return record("step " + std::to_string(radioId) + " " + flags(flag2, flag3));
    }
    int seekStationCallback(int radioId, bool flag2, bool flag3) override {
        return record("seek " + std::to_string(radioId) + " " + flags(flag2, flag3));
    }
    int scanStationsCallback(int radioId, bool flag2, bool flag3, bool flag4) override {
        return record("scan " + std::to_string(radioId) + " " + flags(flag2, flag3) + " " +
                      std::to_string(flag4));
    }
    int cancelRadioOperationsCallback(int radioId) override {
        return record("cancel " + std::to_string(radioId));
    }
    int configureChannelSpacingCallback(int radioId, int channelSpacing) override {
        return record("spacing " + std::to_string(radioId) + " " + std::to_string(channelSpacing));
    }
    int muteRadioCallback(int radioId, bool mute) override {
        return record("mute " + std::to_string(radioId) + " " + std::to_string(mute));
    }
    int selectActiveRadioCallback(int radioId) override {
        return record("select " + std::to_string(radioId));
    }
    int getTrafficUpdateCallback(int radioId) override {
        return record("traffic " + std::to_string(radioId));
    }
    int getProgramListCallback(int radioId) override {
        return record("programs " + std::to_string(radioId));
    }
    int radioSourceCallback(const vesk::RadioSourceRequest& request) override {
        // Written as bytes again, so fields the message definition does not know show up in the
        // record too.
        return record("source [" + toHex(request.SerializeAsString()) + "]");
    }

    int result = 0;                               // Returned by the request callbacks.
    std::function<void(RadioStateStruct*)> fill;  // Run by getRadioStateCallback when set.

private:
    // The request callbacks end here, so one value in result decides the outcome of whichever
    // request a test delivers.
    int record(const std::string& line) {
        add(line);
        return result;
    }
};

// An open radio channel with recording callbacks; the state sent on opening is cleared.
class RadioEndpointTest : public ::testing::Test {
protected:
    RadioEndpointTest() : radio(kService, &h.router()) {
        radio.registerCallbacks(callbacks);
        EXPECT_EQ(0, h.attach(&radio));
        // Opening the channel has already asked for the state and sent it. Both traces are dropped
        // so that tests see just their own calls and messages.
        callbacks->take();
        h.clearSent();
    }

    // The radio is built from this harness's router, so the harness must be declared before it and
    // is destroyed after it.
    EndpointHarness h;
    std::shared_ptr<RecordingRadioCallbacks> callbacks =
        std::make_shared<RecordingRadioCallbacks>();
    RadioEndpoint radio;
};

// ---------------------------------------------------------------------------
// Requests.

TEST_F(RadioEndpointTest, RequestsReachTheirCallbacks) {
    using V = std::vector<std::string>;
    const V none;
    const V unexpected{"00 FF"};
    // A field missing from the body has one of two effects. Required ones make the parse fail,
    // with -253 and the closing flag true, while the subchannel of a tune and the radio of a mute
    // read as 0. In the tune row, 10 E5 0C is channel 101 + 12 * 128 = 1637. A negative radio id
    // takes ten bytes and reaches the host unchanged.
    const std::vector<EndpointCase> cases = {
        {"select", 0x8002, "08 02", 0, {"select 2"}, none, false},
        {"select without radio", 0x8002, "", -253, none, unexpected, true},
        {"step", 0x8003, "08 01 10 01 18 00", 0, {"step 1 1 0"}, none, false},
        {"step without flag 3", 0x8003, "08 01 10 01", -253, none, unexpected, true},
        {"seek", 0x8005, "08 02 10 00 18 01", 0, {"seek 2 0 1"}, none, false},
        {"seek without flag 2", 0x8005, "08 02 18 01", -253, none, unexpected, true},
        {"scan", 0x8007, "08 03 10 01 18 00 20 01", 0, {"scan 3 1 0 1"}, none, false},
        {"scan without flag 4", 0x8007, "08 03 10 01 18 00", -253, none, unexpected, true},
        {"tune", 0x8009, "08 01 10 E5 0C 18 02", 0, {"tune 1 1637 2"}, none, false},
        {"tune without subchannel", 0x8009, "08 01 10 05", 0, {"tune 1 5 0"}, none, false},
        {"tune without channel", 0x8009, "08 01", -253, none, unexpected, true},
        {"program list", 0x800B, "08 04", 0, {"programs 4"}, none, false},
        {"program list without radio", 0x800B, "", -253, none, unexpected, true},
        {"cancel", 0x800E, "08 05", 0, {"cancel 5"}, none, false},
        {"cancel without radio", 0x800E, "10 05", -253, none, unexpected, true},
        {"channel spacing", 0x8010, "08 01 10 64", 0, {"spacing 1 100"}, none, false},
        {"channel spacing without spacing", 0x8010, "08 01", -253, none, unexpected, true},
        {"mute", 0x8013, "08 02 10 00", 0, {"mute 2 0"}, none, false},
        {"mute without radio", 0x8013, "10 01", 0, {"mute 0 1"}, none, false},
        {"mute without mute", 0x8013, "08 02", -253, none, unexpected, true},
        {"traffic", 0x8015, "08 06", 0, {"traffic 6"}, none, false},
        {"traffic without radio", 0x8015, "", -253, none, unexpected, true},
        {"radio source", 0x8017, "", 0, {"source []"}, none, false},
        {"radio source with undefined fields",
         0x8017,
         "08 05 12 01 41",
         0,
         {"source [08 05 12 01 41]"},
         none,
         false},
        {"radio source truncated", 0x8017, "12 05 41", -253, none, unexpected, true},
        {"negative radio id",
         0x8002,
         "08 FF FF FF FF FF FF FF FF FF 01",
         0,
         {"select -1"},
         none,
         false},
        // The head unit's own ids and unknown ids: nothing parsed, nothing logged.
        {"outgoing step response id", 0x8004, "08 00 10 01", -253, none, unexpected, false},
        {"outgoing state id", 0x8019, "", -253, none, unexpected, false},
        {"unknown id", 0x801A, "08 01", -253, none, unexpected, false},
        {"control-range id", 0x0001, "", -253, none, unexpected, false},
    };
    // The recorded lines are taken after each case, so a refused message must leave none behind.
    expectCases(h, cases, [&] { return callbacks->take(); });
}

TEST_F(RadioEndpointTest, CallbackResultsBecomeTheRoutingResult) {
    using V = std::vector<std::string>;
    struct Result {
        // What the host's callback returns, followed by what the delivery returns and what goes
        // out in answer.
        int callback;
        int routed;
        V sent;
    };
    // Radio errors are passed on as they are and send nothing, since the host answers with its own
    // response message. The unexpected-message and internal-error results also send a message
    // without a body, 00 FF or 0F FF.
    const Result results[] = {
        {vesk::STATUS_RADIO_COMM_ERROR, -22, {}},
        {vesk::STATUS_RADIO_INVALID_STATION, -19, {}},
        {vesk::STATUS_UNEXPECTED_MESSAGE, -253, {"00 FF"}},
        {vesk::STATUS_INTERNAL_ERROR, -7, {"0F FF"}},
        // Reserved for the link: it would end the connection.
        {vesk::STATUS_FRAMING_ERROR, -7, {"0F FF"}},
    };
    for (const Result& r : results) {
        SCOPED_TRACE(r.callback);
        callbacks->result = r.callback;
        // The previous row may have left an answer in the list.
        h.clearSent();
        EXPECT_EQ(r.routed, h.deliver(vesk::RADIO_MESSAGE_SELECT_ACTIVE_RADIO_REQUEST, "08 01"));
        EXPECT_EQ(V{"select 1"}, callbacks->take());
        EXPECT_EQ(r.sent, h.sent());
    }
    // The replaced framing error must not show in the router's own result either.
    EXPECT_NE(vesk::STATUS_FRAMING_ERROR, h.routerResult());
}

TEST(RadioEndpointNoCallbacks, EveryMessageIsAnInternalErrorAndOpeningSendsNothing) {
    EndpointHarness h;
    RadioEndpoint radio(kService, &h.router());
    LogCapture log;
    EXPECT_EQ(0, h.attach(&radio));
    EXPECT_TRUE(h.sent().empty());
    // These are two requests, an outgoing id and an unknown id. They end alike, so the missing
    // callbacks are noticed before the id is looked at or the body parsed.
    for (uint16_t type : {0x8002, 0x8003, 0x8004, 0x9000}) {
        SCOPED_TRACE(type);
        h.clearSent();
        EXPECT_EQ(vesk::STATUS_INTERNAL_ERROR, h.deliver(type, "08 01 10 01 18 00"));
        EXPECT_EQ(std::vector<std::string>{"0F FF"}, h.sent());
    }
    EXPECT_EQ(0u, log.count("Failed to parse proto at "));
    // Opening without callbacks is not treated as a failed state message, so nothing is logged
    // about it.
    EXPECT_EQ(0u, log.count("radio state"));
    EXPECT_TRUE(radio.isChannelOpen());
}

// ---------------------------------------------------------------------------
// Senders.

const StationInfoStruct kFm5{1, 5, 0, nullptr};

struct SenderCase {
    const char* name;
    // Takes the endpoint as an argument, so the same table serves the open channel and the closed
    // one.
    std::function<int(RadioEndpoint&)> send;
    // What the sender must return, on an open channel and on a closed one alike.
    int status;
    const char* sentHex;  // Null: nothing queued.
};

std::vector<SenderCase> senderCases() {
    // These records are static because they point to one another and the returned functions use
    // them after this call has ended.
    static const RdsDataStruct rds{{1, 2}, 0, "", 6, "A", "", 5, true, false};
    // The -1 is sent as a ten-byte number, not left out: here it is a plain value, unlike the -1
    // of the configuration records.
    static const StationMetaDataStruct rdsMeta{3, -1, &rds, nullptr};
    // A record without content is still written, as 22 00; only a null pointer leaves the field
    // out.
    static const HdRadioDataStruct hd;
    static const StationMetaDataStruct hdMeta{0, 9, nullptr, &hd};
    const std::vector<StationInfoStruct> programs = {{3, 7, 1, &hdMeta}, {0, 531, 0, nullptr}};
    // The expected bytes begin with the two-byte message id, such as 80 01, and the message body
    // follows. Negative statuses fill ten bytes, so -22 becomes EA, eight times FF, then 01. A
    // scan carries its flag only when the status is 0.
    return {
        {"active radio, success",
         [](RadioEndpoint& r) { return r.sendActiveRadioNotification(0, 2, kFm5); }, 0,
         "80 01 08 00 10 02 1A 06 08 01 10 05 18 00"},
        {"active radio, negative status",
         [](RadioEndpoint& r) { return r.sendActiveRadioNotification(-22, 2, kFm5); }, 0,
         "80 01 08 EA FF FF FF FF FF FF FF FF 01 10 02 1A 06 08 01 10 05 18 00"},
        {"step", [](RadioEndpoint& r) { return r.sendStepChannelResponse(-19, 1); }, 0,
         "80 04 08 ED FF FF FF FF FF FF FF FF 01 10 01"},
        {"seek", [](RadioEndpoint& r) { return r.sendSeekStationResponse(0, 2); }, 0,
         "80 06 08 00 10 02"},
        {"scan failed leaves the flag out",
         [](RadioEndpoint& r) { return r.sendScanStationsResponse(-22, 3, true); }, 0,
         "80 08 08 EA FF FF FF FF FF FF FF FF 01 10 03"},
        {"scan succeeded, flag false",
         [](RadioEndpoint& r) { return r.sendScanStationsResponse(0, 3, false); }, 0,
         "80 08 08 00 10 03 18 00"},
        {"scan succeeded, flag true",
         [](RadioEndpoint& r) { return r.sendScanStationsResponse(0, 3, true); }, 0,
         "80 08 08 00 10 03 18 01"},
        {"tune", [](RadioEndpoint& r) { return r.sendTuneToStationResponse(-19, 1); }, 0,
         "80 0A 08 ED FF FF FF FF FF FF FF FF 01 10 01"},
        {"empty program list",
         [](RadioEndpoint& r) { return r.sendGetProgramListResponse(0, 1, true, {}); }, 0,
         "80 0C 08 00 10 01 18 01"},
        {"program list with hd metadata and a bare station",
         [programs](RadioEndpoint& r) {
             // The first station takes 14 bytes (22 0E), of which 22 06 is its metadata. The
             // second has none and takes 7 bytes, with channel 531 written as 93 04.
             return r.sendGetProgramListResponse(0, 1, false, programs);
         },
         0,
         "80 0C 08 00 10 01 18 00 22 0E 08 03 10 07 18 01 22 06 08 00 10 09 22 00 22 07 08 00 10 "
         "93 "
         "04 18 00"},
        {"no preset lists", [](RadioEndpoint& r) { return r.sendStationPresetsNotification({}); },
         0, "80 0D"},
        {"preset list with an empty name",
         [](RadioEndpoint& r) {
             // The empty name is still written as 0A 00. With 10 04 and the 8 bytes of the station
             // that makes the 12 bytes announced by 12 0C.
             return r.sendStationPresetsNotification({{"", {4}, {{4, 7, 2}}}});
         },
         0, "80 0D 12 0C 0A 00 10 04 1A 06 08 04 10 07 18 02"},
        {"cancel", [](RadioEndpoint& r) { return r.sendCancelRadioOperationsResponse(0, 1); }, 0,
         "80 0F 08 00 10 01"},
        {"channel spacing",
         [](RadioEndpoint& r) { return r.sendConfigureChannelSpacingResponse(0, 1, 100); }, 0,
         "80 11 08 00 10 01 18 64"},
        {"station without metadata",
         [](RadioEndpoint& r) { return r.sendRadioStationInfoNotification(1, kFm5); }, 0,
         "80 12 08 01 12 06 08 01 10 05 18 00"},
        {"station with rds of empty strings",
         [](RadioEndpoint& r) {
             // Lengths nest here: 21 bytes of rds (1A 15) sit in 36 bytes of metadata (22 24),
             // inside a station of 46 (12 2E). The fields do not follow the order of the struct:
             // its second 5 goes out as field 3, before the 6 in field 5. Channel 101100 is EC 95
             // 06.
             return r.sendRadioStationInfoNotification(1, {1, 101100, 0, &rdsMeta});
         },
         0,
         "80 12 08 01 12 2E 08 01 10 EC 95 06 18 00 22 24 08 03 10 FF FF FF FF FF FF FF FF FF 01 "
         "1A "
         "15 08 01 08 02 10 00 18 05 22 00 28 06 32 01 41 3A 00 40 01 48 00"},
        {"mute", [](RadioEndpoint& r) { return r.sendMuteRadioResponse(0, 2, true); }, 0,
         "80 14 08 00 10 02 18 01"},
        {"traffic without incidents",
         [](RadioEndpoint& r) { return r.sendGetTrafficUpdateResponse(0, 1, {}); }, 0,
         "80 16 08 00 10 01"},
        {"traffic incident with its doubles",
         [](RadioEndpoint& r) {
             // The doubles go out as eight bytes each, lowest byte first: 48.5 ends in 40 48 40
             // and -2.25 in 02 C0. They form field 2, ahead of the -3 in field 3, although the
             // struct names them last.
             return r.sendGetTrafficUpdateResponse(0, 1, {{5, -3, 48.5, -2.25}});
         },
         0,
         "80 16 08 00 10 01 1A 21 08 05 12 12 09 00 00 00 00 00 40 48 40 11 00 00 00 00 00 00 02 "
         "C0 18 FD FF FF FF FF FF FF FF FF 01"},
        {"radio source", [](RadioEndpoint& r) { return r.sendRadioSourceResponse(0, true); }, 0,
         "80 18 08 00 10 01"},
        // Host values outside their enums are refused before a setter sees them.
        {"status 7", [](RadioEndpoint& r) { return r.sendTuneToStationResponse(7, 1); }, -20,
         nullptr},
        {"status 2 in a scan",
         [](RadioEndpoint& r) { return r.sendScanStationsResponse(2, 1, true); }, -20, nullptr},
        {"station type 6",
         [](RadioEndpoint& r) {
             return r.sendRadioStationInfoNotification(1, {6, 5, 0, nullptr});
         },
         -20, nullptr},
        {"program list station type -1",
         [](RadioEndpoint& r) {
             // The first station is valid, yet nothing is sent: one bad entry refuses the whole
             // list.
             return r.sendGetProgramListResponse(0, 1, true, {kFm5, {-1, 5, 0, nullptr}});
         },
         -20, nullptr},
        {"preset type 9",
         [](RadioEndpoint& r) {
             // The type is checked inside the nested station of a preset list too, not just at the
             // top level.
             return r.sendStationPresetsNotification({{"a", {}, {{9, 1, 0}}}});
         },
         -20, nullptr},
    };
}

TEST_F(RadioEndpointTest, SendersBuildTheirMessages) {
    for (const SenderCase& c : senderCases()) {
        SCOPED_TRACE(c.name);
        h.clearSent();
        LogCapture log;
        EXPECT_EQ(c.status, c.send(radio));
        if (c.sentHex == nullptr) {
            EXPECT_TRUE(h.sent().empty());
            // A refused value logs exactly one line, and an accepted one logs nothing.
            EXPECT_EQ(1u, log.lines().size());
        } else {
            // Turning the text into bytes and back gives one spacing, however the expected text is
            // split over source lines.
            EXPECT_EQ(std::vector<std::string>{toHex(fromHex(c.sentHex))}, h.sent());
            EXPECT_TRUE(log.lines().empty());
        }
    }
    // Senders work from their arguments alone and do not ask the host for anything.
    EXPECT_TRUE(callbacks->take().empty());
}

TEST(RadioEndpointClosed, SendersQueueNothingAndReturnZero) {
    EndpointHarness h;
    RadioEndpoint radio(kService, &h.router());
    auto callbacks = std::make_shared<RecordingRadioCallbacks>();
    radio.registerCallbacks(callbacks);
    ASSERT_EQ(0, h.attach(&radio));
    ASSERT_EQ(0, h.close());
    // Removes the state message sent while the channel was open.
    h.clearSent();
    LogCapture log;
    for (const SenderCase& c : senderCases()) {
        SCOPED_TRACE(c.name);
        // The closed channel does not hide bad values: valid sends return 0, while the rows with
        // values outside their enums still return -20. The values are therefore checked whether or
        // not the message can go out.
        EXPECT_EQ(c.status, c.send(radio));
    }
    EXPECT_TRUE(h.channels().sent().empty());
}

// ---------------------------------------------------------------------------
// Discovery.

TEST(RadioDiscovery, RadiosFromTheConfiguration) {
    EndpointHarness h;
    RadioEndpoint radio(kService, &h.router());
    ASSERT_EQ(0, h.attach(&radio, false));
    // The radio part is present but empty (3A 00) until a configuration is set, and an empty
    // configuration looks the same.
    EXPECT_EQ("08 05 3A 00", h.descriptorHex());  // Before any configuration.
    EXPECT_EQ(0, radio.setRadioConfiguration({}));
    EXPECT_EQ("08 05 3A 00", h.descriptorHex());

    // Field by field on one radio (id 1, FM, spacing 100: "08 01 10 01 28 64").
    struct Case {
        const char* name;
        std::function<void(RadioPropertiesStruct&)> set;
        // Written after the spacing, since these fields have numbers 6 to 14 and the spacing has
        // 5.
        const char* extraHex;  // After field 5.
    };
    // A value of -1 stands for not stated and leaves the field out, and a region of -5 is treated
    // the same way. A flag of 0 is sent as false, and 7 or 3 as true. Zero is therefore not the
    // same as absent: flag 6 at 0 adds 30 00.
    const Case cases[] = {
        {"nothing stated", [](RadioPropertiesStruct&) {}, ""},
        {"flag 6 false", [](RadioPropertiesStruct& r) { r.flag6 = 0; }, "30 00"},
        {"flag 6 from 7", [](RadioPropertiesStruct& r) { r.flag6 = 7; }, "30 01"},
        {"region none", [](RadioPropertiesStruct& r) { r.region = 0; }, "38 00"},
        {"region -5", [](RadioPropertiesStruct& r) { r.region = -5; }, ""},
        {"rds", [](RadioPropertiesStruct& r) { r.rds = 2; }, "40 02"},
        {"flag 9", [](RadioPropertiesStruct& r) { r.flag9 = 1; }, "48 01"},
        {"flag 10", [](RadioPropertiesStruct& r) { r.flag10 = 0; }, "50 00"},
        {"traffic service", [](RadioPropertiesStruct& r) { r.trafficService = 1; }, "58 01"},
        {"flag 12", [](RadioPropertiesStruct& r) { r.flag12 = 3; }, "60 01"},
        {"flag 13", [](RadioPropertiesStruct& r) { r.flag13 = 0; }, "68 00"},
        {"value 14 zero", [](RadioPropertiesStruct& r) { r.value14 = 0; }, "70 00"},
        {"value 14 -1", [](RadioPropertiesStruct& r) { r.value14 = -1; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case, so one case's setting does not reach the next.
        RadioPropertiesStruct r;
        r.radioId = 1;
        r.type = 1;
        r.channelSpacing = 100;
        c.set(r);
        ASSERT_EQ(0, radio.setRadioConfiguration({{r}}));
        const std::string props = toHex(fromHex(std::string("08 01 10 01 28 64 ") + c.extraHex));
        const size_t n = fromHex(props).size();
        // The radio entry adds a tag and a length byte, so the outer length is n + 2. With flag 6
        // false, n is 8 and the entry starts 3A 0A 0A 08. One byte is enough for either length as
        // long as it stays below 128.
        EXPECT_EQ("08 05 3A " + toHex(std::string(1, static_cast<char>(n + 2))) + " 0A " +
                      toHex(std::string(1, static_cast<char>(n))) + " " + props,
                  h.descriptorHex());
    }

    // Two radios in order: ranges without spacings, then spacings with everything stated.
    RadioPropertiesStruct fm;
    fm.radioId = 1;
    fm.type = 1;
    // Each range becomes its own field 3, in the order given; 87500 to 108000 is CC AB 05 and E0
    // CB 06.
    fm.channelRanges = {{87500, 108000}, {531, 1602}};
    fm.channelSpacing = 100;
    // Everything from flag 6 on is stated, so all nine fields appear, zeros included. The spacings
    // 50 and -1 are written as they are, one field 4 each.
    RadioPropertiesStruct dab{2, 4, {}, {50, -1}, 0, 1, 0, 2, 0, 1, 1, 0, 1, 0};
    ASSERT_EQ(0, radio.setRadioConfiguration({{fm, dab}}));
    // The two radios take 24 bytes (0A 18) and 37 bytes (0A 25); with a tag and a length byte each
    // that gives 65, the 3A 41 at the front.
    EXPECT_EQ(
        toHex(fromHex("08 05 3A 41 0A 18 08 01 10 01 1A 08 08 CC AB 05 10 E0 CB 06 1A 06 08 "
                      "93 04 10 C2 0C 28 64 0A 25 08 02 10 04 20 32 20 FF FF FF FF FF FF FF "
                      "FF FF 01 28 00 30 01 38 00 40 02 48 00 50 01 58 01 60 00 68 01 70 00")),
        h.descriptorHex());

    // A radio outside its enums is refused and the configuration held stays.
    const std::string held = h.descriptorHex();
    // Each function puts one field outside its range. Region -5 passed above, but region 6 is too
    // large, and unlike the region, a type of -1 is refused.
    const std::function<void(RadioPropertiesStruct&)> invalid[] = {
        [](RadioPropertiesStruct& r) { r.type = 6; },
        [](RadioPropertiesStruct& r) { r.type = -1; },
        [](RadioPropertiesStruct& r) { r.region = 6; },
        [](RadioPropertiesStruct& r) { r.rds = 3; },
        [](RadioPropertiesStruct& r) { r.trafficService = 2; },
    };
    LogCapture log;
    for (const auto& set : invalid) {
        RadioPropertiesStruct bad;
        set(bad);
        // The valid radio comes first. Nothing of it may be taken over when the second is refused,
        // or the descriptor would lose its second radio.
        EXPECT_EQ(vesk::STATUS_INVALID_INPUT, radio.setRadioConfiguration({{fm, bad}}));
        EXPECT_EQ(held, h.descriptorHex());
    }
    // One line for each of the five refused configurations.
    EXPECT_EQ(5u, log.lines().size());
}

// ---------------------------------------------------------------------------
// Radio state on opening.

TEST(RadioStateOnOpen, SentOncePerOpen) {
    EndpointHarness h;
    RadioEndpoint radio(kService, &h.router());
    auto callbacks = std::make_shared<RecordingRadioCallbacks>();
    radio.registerCallbacks(callbacks);
    // The host is handed a fresh record. It fills in just two fields, and the rest go out with
    // their defaults.
    callbacks->fill = [](RadioStateStruct* s) {
        EXPECT_TRUE(s->stations.empty());
        EXPECT_TRUE(s->presetLists.empty());
        s->activeRadioId = 3;
        s->currentStation = kFm5;
    };
    // Field 1 is 0, 18 03 is the active radio and 22 06 opens the current station. Field 2 is
    // absent because flag2 was left at its default of -1.
    const std::string state = "80 19 08 00 18 03 22 06 08 01 10 05 18 00";
    ASSERT_EQ(0, h.attach(&radio));
    EXPECT_EQ(std::vector<std::string>{state}, h.sent());
    EXPECT_EQ(std::vector<std::string>{"state"}, callbacks->take());

    // A second open request while open is refused (with an open response) and sends no state.
    EXPECT_NE(0, h.open());
    const std::vector<std::string> afterRefusal = h.sent();
    // The list now also holds the answer to the refused request, so the state is counted in it
    // instead of comparing the whole list.
    EXPECT_EQ(1, std::count(afterRefusal.begin(), afterRefusal.end(), state));
    EXPECT_TRUE(callbacks->take().empty());

    ASSERT_EQ(0, h.close());
    // Dropped, not kept for later: the list after reopening holds the state and nothing else.
    EXPECT_EQ(0, radio.sendMuteRadioResponse(0, 1, true));
    h.clearSent();
    ASSERT_EQ(0, h.open());
    EXPECT_EQ(std::vector<std::string>{state}, h.sent());
    // The host is asked again on the second opening, so the state is not one remembered from the
    // first.
    EXPECT_EQ(std::vector<std::string>{"state"}, callbacks->take());
}

TEST(RadioStateOnOpen, FieldsFromTheHostsRecord) {
    // Static because the fill functions store a pointer to meta, and the endpoint reads through it
    // after they have returned.
    static const RdsDataStruct rds{{1, 2}, 0, "", 6, "A", "", 5, true, false};
    static const HdRadioDataStruct hd;
    static const StationMetaDataStruct meta{3, -1, &rds, &hd};
    struct Case {
        const char* name;
        std::function<void(RadioStateStruct*)> fill;
        const char* hex;
    };
    // In the last row the station carries both kinds of metadata, so its 38 bytes (22 26) are two
    // more than with rds alone: the 22 00 of the empty record.
    const Case cases[] = {
        // flag2: -1 leaves flag_2 out, 0 and 2 send false, 1 sends true.
        {"flag 2 not given", [](RadioStateStruct* s) { s->flag2 = -1; },
         "08 00 18 00 22 06 08 00 10 00 18 00"},
        {"flag 2 zero", [](RadioStateStruct* s) { s->flag2 = 0; },
         "08 00 10 00 18 00 22 06 08 00 10 00 18 00"},
        {"flag 2 one", [](RadioStateStruct* s) { s->flag2 = 1; },
         "08 00 10 01 18 00 22 06 08 00 10 00 18 00"},
        {"flag 2 two", [](RadioStateStruct* s) { s->flag2 = 2; },
         "08 00 10 00 18 00 22 06 08 00 10 00 18 00"},
        {"lists, metadata and rds",
         [](RadioStateStruct* s) {
             s->activeRadioId = 2;
             s->currentStation = {1, 101100, 0, &meta};
             s->stations = {{0, 531, 1, nullptr}};
             // The lists follow the current station: 2A 07 is the single entry of stations and 32
             // 0C the preset list.
             s->presetLists = {{"", {4}, {{4, 7, 2}}}};
         },
         "08 00 18 02 22 30 08 01 10 EC 95 06 18 00 22 26 08 03 10 FF FF FF FF FF FF FF FF FF 01 "
         "1A "
         "15 08 01 08 02 10 00 18 05 22 00 28 06 32 01 41 3A 00 40 01 48 00 22 00 2A 07 08 00 10 "
         "93 "
         "04 18 01 32 0C 0A 00 10 04 1A 06 08 04 10 07 18 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndpointHarness h;
        RadioEndpoint radio(kService, &h.router());
        auto callbacks = std::make_shared<RecordingRadioCallbacks>();
        // Set before attach(), because attaching opens the channel and asks for the state at once.
        callbacks->fill = c.fill;
        radio.registerCallbacks(callbacks);
        ASSERT_EQ(0, h.attach(&radio));
        EXPECT_EQ(std::vector<std::string>{"80 19 " + toHex(fromHex(c.hex))}, h.sent());
    }
}

TEST(RadioStateOnOpen, UnsendableStateIsLoggedAndTheChannelStaysOpen) {
    EndpointHarness h;
    RadioEndpoint radio(kService, &h.router());
    auto callbacks = std::make_shared<RecordingRadioCallbacks>();
    // The first station is valid and the second has type 9, which is enough to keep the whole
    // state from being sent.
    callbacks->fill = [](RadioStateStruct* s) { s->stations = {kFm5, {9, 1, 0, nullptr}}; };
    radio.registerCallbacks(callbacks);
    LogCapture log;
    // Succeeds all the same: a state the host filled in wrongly does not make the opening fail.
    ASSERT_EQ(0, h.attach(&radio));
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(1u, log.count("error sending radio state notification on channel opened"));
    EXPECT_TRUE(radio.isChannelOpen());
    // An ordinary response still goes out, so the channel is usable and not just marked as open.
    EXPECT_EQ(0, radio.sendSeekStationResponse(0, 1));
    EXPECT_EQ(std::vector<std::string>{"80 06 08 00 10 01"}, h.sent());
}

TEST(RadioHostRecords, DefaultsAreSafe) {
    const RadioPropertiesStruct radio;
    // The default is -1, not stated, so a host that leaves these alone adds none of the fields to
    // the discovery entry. A default of 0 would announce values the host never gave.
    for (int tri : {radio.flag6, radio.region, radio.rds, radio.flag9, radio.flag10,
                    radio.trafficService, radio.flag12, radio.flag13, radio.value14}) {
        EXPECT_EQ(-1, tri);
    }
    const RadioStateStruct state;
    EXPECT_EQ(-1, state.flag2);
    // A null pointer is what leaves the metadata field out of a message; the two pointers checked
    // below work the same way for their records.
    EXPECT_EQ(nullptr, state.currentStation.metaData);
    const StationMetaDataStruct meta;
    EXPECT_EQ(nullptr, meta.rds);
    EXPECT_EQ(nullptr, meta.hdRadio);
    // A default station is a valid one: what a host that fills nothing sends.
    EndpointHarness h;
    RadioEndpoint endpoint(kService, &h.router());
    ASSERT_EQ(0, h.attach(&endpoint));
    EXPECT_EQ(0, endpoint.sendRadioStationInfoNotification(0, StationInfoStruct{}));
    // Radio 0 and a station with type, channel and subchannel all 0. The zeros are written out,
    // and no metadata follows.
    EXPECT_EQ(std::vector<std::string>{"80 12 08 00 12 06 08 00 10 00 18 00"}, h.sent());
}

}  // namespace

// Navigation status endpoint through the real router: conversions, presence gates, start on
// every open, discovery entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EndpointHarness.h"
#include "LogCapture.h"
#include "NavigationStatusEndpoint.h"
#include "StatusCallbackRecorders.h"
#include "navigation_status.pb.h"

namespace {

// Exercises a navigation status endpoint over the harness router, from incoming messages through
// to callback lines, replies and return codes. The tables separate three outcomes: a message
// handed to the host, one accepted with 0 but dropped because it lacks useful content, and one
// refused with -253. Further tests follow the start message across open and close, check windows
// too short to hold a type, and run without callbacks. The last one compares discovery entries for
// enum, image and invalid cluster types.
constexpr uint8_t kService = 5;

using Lines = std::vector<std::string>;
const Lines kNone;
// The bare type 0x00FF, expected as the reply in the rows that return -253.
const Lines kUnexpected{"00 FF"};

class NavigationStatusEndpointTest : public ::testing::Test {
protected:
    // The three zeros are the image width, height and depth; a cluster of type ENUM leaves them
    // out of its discovery entry.
    NavigationStatusEndpointTest()
        : nav(kService, &h.router(), 1000, 0, 0, 0, vesk::NavigationStatusService::ENUM) {
        nav.setCallbacks(callbacks);
        EXPECT_EQ(h.attach(&nav), 0);
    }

    // Has to precede the endpoint in declaration order, since the endpoint's constructor takes the
    // address of this harness's router.
    EndpointHarness h;
    std::shared_ptr<RecordingNavigationCallbacks> callbacks =
        std::make_shared<RecordingNavigationCallbacks>();
    NavigationStatusEndpoint nav;
};

TEST_F(NavigationStatusEndpointTest, MessagesFromThePhone) {
    // An enum value outside its range counts as absent. For the required status that makes the
    // parse fail, but for the optional turn side it only gives 0. An absent angle or number
    // becomes -1, while a present 30 00 stays angle 0. A distance reaches the host only with a
    // usable unit: missing, 0 and 8 are dropped with status 0. Routes and positions need at least
    // one entry or submessage, and even an empty one such as 12 00 is enough. AC 02 reads as 44 +
    // 2 * 128 = 300.
    const std::vector<EndpointCase> cases = {
        {"status",
         vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATUS,
         "08 01",
         0,
         {"status 1"},
         kNone,
         false},
        {"status missing", vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATUS, "", -253, kNone, kUnexpected,
         true},
        {"status outside its enum", vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATUS, "08 04", -253,
         kNone, kUnexpected, true},
        {"turn with road only: side 0, angle and number -1",
         vesk::INSTRUMENT_CLUSTER_NAVIGATION_TURN_EVENT,
         "0A 01 41",
         0,
         {"turn \"A\" side 0 event 0 image [] angle -1 number -1"},
         kNone,
         false},
        {"full turn with a binary image: angle before number",
         vesk::INSTRUMENT_CLUSTER_NAVIGATION_TURN_EVENT,
         "0A 01 41 10 02 18 04 22 02 00 FF 28 02 30 5A",
         0,
         {"turn \"A\" side 2 event 4 image [00 FF] angle 90 number 2"},
         kNone,
         false},
        {"turn side outside its enum reads as absent",
         vesk::INSTRUMENT_CLUSTER_NAVIGATION_TURN_EVENT,
         "0A 00 10 04 30 00",
         0,
         {"turn \"\" side 0 event 0 image [] angle 0 number -1"},
         kNone,
         false},
        {"turn without road", vesk::INSTRUMENT_CLUSTER_NAVIGATION_TURN_EVENT, "10 02", -253, kNone,
         kUnexpected, true},
        {"distance without unit", vesk::INSTRUMENT_CLUSTER_NAVIGATION_DISTANCE_EVENT,
         "08 AC 02 10 14", 0, kNone, kNone, false},
        {"distance with unit 0", vesk::INSTRUMENT_CLUSTER_NAVIGATION_DISTANCE_EVENT,
         "08 AC 02 10 14 20 00", 0, kNone, kNone, false},
        {"distance with unit outside its enum", vesk::INSTRUMENT_CLUSTER_NAVIGATION_DISTANCE_EVENT,
         "08 AC 02 10 14 20 08", 0, kNone, kNone, false},
        {"distance in meters without e3",
         vesk::INSTRUMENT_CLUSTER_NAVIGATION_DISTANCE_EVENT,
         "08 AC 02 10 14 20 01",
         0,
         {"distance 300 time 20 e3 0 unit 1"},
         kNone,
         false},
        {"distance with e3",
         vesk::INSTRUMENT_CLUSTER_NAVIGATION_DISTANCE_EVENT,
         "08 AC 02 10 14 18 E0 A7 12 20 01",
         0,
         {"distance 300 time 20 e3 300000 unit 1"},
         kNone,
         false},
        {"distance without time", vesk::INSTRUMENT_CLUSTER_NAVIGATION_DISTANCE_EVENT, "08 01", -253,
         kNone, kUnexpected, true},
        {"empty route", vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATE, "", 0, kNone, kNone, false},
        {"route with one empty destination",
         vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATE,
         "12 00",
         0,
         {"state [12 00]"},
         kNone,
         false},
        {"route with one empty step",
         vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATE,
         "0A 00",
         0,
         {"state [0A 00]"},
         kNone,
         false},
        {"route that does not parse", vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATE, "0A 05 0A", -253,
         kNone, kUnexpected, true},
        {"empty position", vesk::INSTRUMENT_CLUSTER_NAVIGATION_CURRENT_POSITION, "", 0, kNone,
         kNone, false},
        {"position with an empty road",
         vesk::INSTRUMENT_CLUSTER_NAVIGATION_CURRENT_POSITION,
         "1A 00",
         0,
         {"position [1A 00]"},
         kNone,
         false},
        {"position with an empty step distance",
         vesk::INSTRUMENT_CLUSTER_NAVIGATION_CURRENT_POSITION,
         "0A 00",
         0,
         {"position [0A 00]"},
         kNone,
         false},
        {"position with one destination distance",
         vesk::INSTRUMENT_CLUSTER_NAVIGATION_CURRENT_POSITION,
         "12 00",
         0,
         {"position [12 00]"},
         kNone,
         false},
        {"start from the phone", vesk::INSTRUMENT_CLUSTER_START, "", -253, kNone, kUnexpected,
         false},
        {"stop from the phone", vesk::INSTRUMENT_CLUSTER_STOP, "", -253, kNone, kUnexpected, false},
        {"unknown type", 0x8008, "08 01", -253, kNone, kUnexpected, false},
    };
    expectCases(h, cases, [this] { return callbacks->take(); });
}

// Attaching has already opened the channel once, so a start, 80 01, is queued before this body
// runs. A stop, 80 02, appears only when requested; closing does not produce one. While the
// channel is closed both senders still return 0, so their result does not tell a caller whether
// anything was sent.
TEST_F(NavigationStatusEndpointTest, StartOnEveryOpenStopOnRequest) {
    EXPECT_EQ(h.sent(), (Lines{"80 01"}));  // Behind the open response.
    EXPECT_EQ(nav.stop(), 0);
    EXPECT_EQ(nav.start(), 0);
    EXPECT_EQ(h.sent(), (Lines{"80 01", "80 02", "80 01"}));

    h.clearSent();
    EXPECT_EQ(h.close(), 0);
    EXPECT_EQ(nav.start(), 0);  // Closed: dropped.
    EXPECT_EQ(nav.stop(), 0);
    EXPECT_EQ(h.sent(), kNone);
    // Reopening alone queues a new start, with no call to start() from the test.
    EXPECT_EQ(h.open(), 0);
    EXPECT_EQ(h.sent(), (Lines{"80 01"}));
}

// A message must hold at least its 2-byte type. One byte or a null buffer gives -251 even though
// the type is passed separately as 0x8003, and the same byte delivered through the router gives
// the same code. The empty log and callback record show that no parse or handler was reached.
TEST_F(NavigationStatusEndpointTest, ShortWindowIsAFramingErrorBeforeAnyParse) {
    LogCapture log;
    auto oneByte = std::make_shared<IoBuffer>(1u);
    oneByte->data[0] = 0x80;
    EXPECT_EQ(nav.routeMessage(h.channel(), 0x8003, oneByte), -251);
    EXPECT_EQ(nav.routeMessage(h.channel(), 0x8003, nullptr), -251);
    EXPECT_EQ(h.deliverBytes(std::string(1, '\x80')), -251);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(callbacks->take().empty());
}

TEST(NavigationStatusEndpointAlone, WithoutCallbacksMessagesAreParsedAndDropped) {
    EndpointHarness h;
    NavigationStatusEndpoint nav(kService, &h.router(), 1000, 0, 0, 0,
                                 vesk::NavigationStatusService::ENUM);
    ASSERT_EQ(h.attach(&nav), 0);
    // Opening the channel queued a start message; removing it leaves only what the rows below
    // cause.
    h.clearSent();
    // Each body would reach a callback if one were set: the distance has unit 1, and the route and
    // position each have one entry. The silence therefore comes from the missing callbacks and not
    // from the content checks.
    const std::vector<EndpointCase> cases = {
        {"status", vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATUS, "08 01", 0, kNone, kNone, false},
        {"turn", vesk::INSTRUMENT_CLUSTER_NAVIGATION_TURN_EVENT, "0A 01 41", 0, kNone, kNone,
         false},
        {"distance", vesk::INSTRUMENT_CLUSTER_NAVIGATION_DISTANCE_EVENT, "08 01 10 01 20 01", 0,
         kNone, kNone, false},
        {"route", vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATE, "12 00", 0, kNone, kNone, false},
        {"position", vesk::INSTRUMENT_CLUSTER_NAVIGATION_CURRENT_POSITION, "1A 00", 0, kNone, kNone,
         false},
    };
    expectCases(h, cases, [] { return Lines(); });
}

TEST(NavigationStatusEndpointDiscovery, DescriptorByClusterType) {
    struct Case {
        const char* name;
        int type;
        int32_t width, height, depth;
        std::string entryHex;
        // Whether the fallback to ENUM must be logged, exactly once, for this type.
        bool logged;
    };
    // In the first entry 42 05 opens a 5-byte field 8, where E8 07 is 104 + 7 * 128 = 1000 and 10
    // 02 is the enum type. Image options, field 3, appear only for the image type, and there even
    // zeros are written, as 08 00 10 00 18 00. Types 7 and 0 give the same bytes as ENUM.
    const Case cases[] = {
        {"enum at 1000 ms: no image options", vesk::NavigationStatusService::ENUM, 400, 300, 16,
         "08 05 42 05 08 E8 07 10 02", false},
        {"image with three present zeros", vesk::NavigationStatusService::IMAGE, 0, 0, 0,
         "08 05 42 0D 08 E8 07 10 01 1A 06 08 00 10 00 18 00", false},
        {"invalid type is taken as enum", 7, 400, 300, 16, "08 05 42 05 08 E8 07 10 02", true},
        {"zero is taken as enum", 0, 400, 300, 16, "08 05 42 05 08 E8 07 10 02", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the endpoint so that a line logged during its construction is counted
        // too.
        LogCapture log;
        EndpointHarness h;
        NavigationStatusEndpoint nav(kService, &h.router(), 1000, c.width, c.height, c.depth,
                                     c.type);
        ASSERT_EQ(h.attach(&nav, false), 0);
        EXPECT_EQ(h.descriptorHex(), c.entryHex);
        EXPECT_EQ(log.count("Instrument cluster type " + std::to_string(c.type) +
                            " is not valid; using ENUM"),
                  c.logged ? 1u : 0u);
    }
    // Image options of the image type, in field order.
    EndpointHarness h;
    NavigationStatusEndpoint nav(kService, &h.router(), 500, 400, 300, 16,
                                 vesk::NavigationStatusService::IMAGE);
    ASSERT_EQ(h.attach(&nav, false), 0);
    // F4 03 is 116 + 3 * 128 = 500. The options hold 90 03 for width 400, AC 02 for height 300 and
    // 10 for depth 16, 8 bytes in all, which makes the enclosing field 15 bytes, 0F.
    EXPECT_EQ(h.descriptorHex(), "08 05 42 0F 08 F4 03 10 01 1A 08 08 90 03 10 AC 02 18 10");
}

}  // namespace

// Input endpoint: key binding, reports on the wire, feedback gating, discovery entry.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EndpointWire.h"
#include "Hex.h"
#include "InputSource.h"
#include "LogCapture.h"
#include "MonotonicClock.h"
#include "RecordingChannelManager.h"
#include "input.pb.h"
#include "protos.pb.h"

namespace {

constexpr uint8_t kService = 2;
// Differs from kService, so a message sent under the service id instead of the channel id would
// not match sentOn().
constexpr uint8_t kChannel = 4;

// Stands in for the host and keeps feedback in order of arrival. It takes no lock, so read events
// only when no other thread is delivering.
class RecordingCallbacks : public IInputSourceCallbacks {
public:
    void onInputFeedback(const vesk::InputFeedback& feedback) override {
        // The getter yields the field's default when the event is absent, which is why an empty
        // body is recorded as 1.
        events.push_back(feedback.event());
    }
    std::vector<int> events;  // Event of every feedback received.
};

// Builds a line in the format of sentMessages(): for channel 4 and "80 03 08 00" it gives "4: 80
// 03 08 00". The first two bytes are the message type, high byte first.
std::string sentOn(const std::string& hex) {
    return std::to_string(kChannel) + ": " + hex;
}

// An input source as the head unit configures it, its channel open.
class InputSourceTest : public ::testing::Test {
protected:
    // Declares everything before the channel opens: four supported key codes, a touch screen and
    // feedback event 1. No key is bound yet and no touch pad is declared; several tests depend on
    // both.
    InputSourceTest() : input(kService, &h.router) {
        input.registerCallbacks(callbacks);
        input.registerKeycodes({3, 4, 5, 65536});
        EXPECT_EQ(0, input.registerTouchScreen(1024, 600, vesk::CAPACITIVE, false));
        EXPECT_EQ(0, input.registerFeedbackEvents({1}));
        EXPECT_EQ(0, h.openEndpoint(&input, kChannel));
    }
    // The simulated time is set through a static call and outlives the fixture. Resetting it here
    // keeps the 5 or 1000 ms of one test out of the next.
    ~InputSourceTest() override { VeskUtil::MonotonicClock::SetSimulatedTimeMs(-1); }

    // Through the real router; its result (0 once an error reply is queued).
    int deliver(uint16_t type, const std::string& bodyHex) {
        return feedBytes(&h.router, kChannel, typedHex(type, bodyHex));
    }
    // Drops the answer so that sent() afterwards holds only what the test itself causes. A result
    // of 0 also covers a refused request, so pass only codes that the constructor registered.
    int bind(const std::string& bodyHex) {
        int result = deliver(vesk::INPUT_MESSAGE_KEY_BINDING_REQUEST, bodyHex);
        h.channels.clearSent();
        return result;
    }
    std::vector<std::string> sent() const { return sentMessages(h.channels); }
    // Asks for each candidate in turn, because the bound set itself is not read here. A bound code
    // that is missing from the candidates goes unnoticed.
    std::set<int> bound(const std::set<int>& candidates) {
        std::set<int> out;
        for (int code : candidates) {
            if (input.isBound(code)) out.insert(code);
        }
        return out;
    }

    // Declared before input, which holds a pointer to its router; members are destroyed in reverse
    // order, so the router outlives the source.
    RouterHarness h;
    std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>();
    InputSource input;
};

// ---------------------------------------------------------------------------
// Key binding: all or nothing, always answered.

TEST_F(InputSourceTest, KeyBindingIsAllOrNothingAndAlwaysAnswered) {
    struct Step {
        const char* name;
        const char* requestHex;
        const char* responseHex;
        // The complete bound set expected among the probed codes, whether the request was accepted
        // or refused.
        std::set<int> boundAfter;
    };
    // The codes arrive as varints, packed after one length ("0A 02 04 05" holds 4 and 5) or one
    // per field ("08 03"). 80 80 04 is 4 * 2^14 = 65536. The ten-byte status is a negative number,
    // sign-extended to 64 bits as protobuf does for int32 and enum values.
    const Step steps[] = {
        {"all supported", "0A 02 04 05", "80 03 08 00", {4, 5}},
        {"one unknown keeps the old set",
         "0A 02 04 09",
         "80 03 08 EE FF FF FF FF FF FF FF FF 01",
         {4, 5}},
        {"unpacked form, duplicate collapses",
         "08 03 08 03 08 80 80 04",
         "80 03 08 00",
         {3, 65536}},
        {"unknown code among many",
         "0A 03 03 04 07",
         "80 03 08 EE FF FF FF FF FF FF FF FF 01",
         {3, 65536}},
        {"empty request unbinds all", "", "80 03 08 00", {}},
    };
    // The steps share one input source and their order matters: a refused request has to leave the
    // set of the step before it, so step two expects {4, 5} from step one.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        h.channels.clearSent();
        // The router's result is 0 for refused requests too; acceptance shows only in the answer
        // and in the bound set.
        EXPECT_EQ(0, deliver(vesk::INPUT_MESSAGE_KEY_BINDING_REQUEST, step.requestHex));
        EXPECT_EQ(std::vector<std::string>{sentOn(step.responseHex)}, sent());
        // 7 and 9 were never registered as supported, so finding them here would mean that a
        // refused request was applied in part.
        EXPECT_EQ(step.boundAfter, bound({3, 4, 5, 7, 9, 65536}));
    }
}

TEST_F(InputSourceTest, MalformedKeyBindingIsUnexpectedAndChangesNothing) {
    // Binds 4 first, so that the last check can tell an untouched set from a cleared one.
    ASSERT_EQ(0, bind("0A 01 04"));
    LogCapture log;
    // The length byte promises 5 bytes but only one follows, so parsing fails. The reply is the
    // two-byte 00 FF instead of a key binding response, and the request must not count as an empty
    // one, which would unbind everything.
    EXPECT_EQ(0, deliver(vesk::INPUT_MESSAGE_KEY_BINDING_REQUEST, "0A 05 04"));
    EXPECT_TRUE(log.contains("Failed to parse proto at "));
    EXPECT_EQ(std::vector<std::string>{sentOn("00 FF")}, sent());
    EXPECT_TRUE(input.isBound(4));
}

TEST_F(InputSourceTest, OwnAndUnknownMessageTypesAreUnexpected) {
    // 0x8001 and 0x8003 are types the input source itself sends, as reports and binding answers;
    // receiving them is answered just like the unknown 0x0001.
    for (uint16_t type : {0x8001, 0x8003, 0x8005, 0x0001}) {
        h.channels.clearSent();
        EXPECT_EQ(0, deliver(type, "")) << type;
        EXPECT_EQ(std::vector<std::string>{sentOn("00 FF")}, sent()) << type;
    }
}

// ---------------------------------------------------------------------------
// Key, absolute and relative reports.

TEST_F(InputSourceTest, KeyReportsBeforeAnyBindingAreRefused) {
    // 4 and 65536 are registered as supported, yet that alone is not enough: a code may be
    // reported only after the other side has bound it. The refusal is a return value for the
    // caller, and nothing goes out on the wire.
    EXPECT_EQ(vesk::STATUS_KEYCODE_NOT_BOUND, input.reportKey(1, 4, true, 0));
    EXPECT_EQ(vesk::STATUS_KEYCODE_NOT_BOUND, input.reportKeyLongPress(1, 4, 0));
    EXPECT_EQ(vesk::STATUS_KEYCODE_NOT_BOUND, input.reportAbsolute(1, 4, 7));
    EXPECT_EQ(vesk::STATUS_KEYCODE_NOT_BOUND, input.reportRelative(1, 65536, 1));
    EXPECT_TRUE(sent().empty());
}

TEST_F(InputSourceTest, BoundKeyReportsAreSentByteExact) {
    // Binds 4, 65536 and 5. Code 3 stays supported but unbound for the last case.
    ASSERT_EQ(0, bind("0A 05 04 80 80 04 05"));
    VeskUtil::MonotonicClock::SetSimulatedTimeMs(5);
    // Reads the simulated 5 ms back through the clock, so the expected bytes can hold a fixed
    // timestamp (08 05).
    const uint64_t now = static_cast<uint64_t>(VeskUtil::MonotonicClock::GetCurrentMonoTimeMs());
    struct Case {
        const char* name;
        // Captures now and the fixture by reference; the calls run in the loop below, while both
        // are still alive.
        std::function<int()> report;
        // nullptr marks a report that must be refused and send nothing.
        const char* hex;
    };
    // Timestamps go out as the caller gave them: 1234 appears as D2 09 (82 + 9 * 128) although the
    // clock stands at 5. Fields with value 0 or false are still written, as in 18 00 20 00. A
    // relative delta of -1 takes ten bytes because negative varints are sign-extended.
    const Case cases[] = {
        {"key down", [&] { return input.reportKey(1234, 4, true, 0); },
         "80 01 08 D2 09 22 0A 0A 08 08 04 10 01 18 00 20 00"},
        {"key up, longpress present and false", [&] { return input.reportKey(now, 4, false, 3); },
         "80 01 08 05 22 0A 0A 08 08 04 10 00 18 03 20 00"},
        {"long press", [&] { return input.reportKeyLongPress(now, 5, 0); },
         "80 01 08 05 22 0A 0A 08 08 05 10 01 18 00 20 01"},
        {"absolute", [&] { return input.reportAbsolute(now, 5, 300); },
         "80 01 08 05 2A 07 0A 05 08 05 10 AC 02"},
        {"rotary -1", [&] { return input.reportRelative(now, 65536, -1); },
         "80 01 08 05 32 11 0A 0F 08 80 80 04 10 FF FF FF FF FF FF FF FF FF 01"},
        {"unbound code", [&] { return input.reportKey(now, 3, true, 0); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.channels.clearSent();
        if (c.hex == nullptr) {
            EXPECT_EQ(vesk::STATUS_KEYCODE_NOT_BOUND, c.report());
            EXPECT_TRUE(sent().empty());
        } else {
            EXPECT_EQ(0, c.report());
            EXPECT_EQ(std::vector<std::string>{sentOn(c.hex)}, sent());
        }
    }
}

TEST_F(InputSourceTest, ReportsWhileTheChannelIsClosedSucceedAndSendNothing) {
    ASSERT_EQ(0, bind("0A 01 04"));
    // Closes the channel behind an already bound key, so the 0 below comes from a report that
    // would otherwise have been sent.
    ASSERT_TRUE(input.onChannelClosed(kChannel));
    // A closed channel is not an error for the host: both calls return 0 and the report is
    // dropped, not queued.
    EXPECT_EQ(0, input.reportKey(1, 4, true, 0));
    EXPECT_EQ(0, input.reportTouch(1, 1, {0}, {1}, {2}, vesk::ACTION_DOWN, 0));
    EXPECT_TRUE(sent().empty());
}

TEST_F(InputSourceTest, RebindingWhileAHostThreadReportsIsSerialised) {
    // The reader thread flips the bound set between {4} and {5}; every report of 4 is either
    // refused or sent whole, never both or neither.
    ASSERT_EQ(0, bind("0A 01 04"));
    // Incremented on the host thread and read by the test thread after the join.
    std::atomic<int> accepted{0};
    std::thread host([&] {
        for (int i = 0; i < 2000; ++i) {
            if (input.reportKey(1, 4, true, 0) == 0) ++accepted;
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Even rounds bind only 5 and odd rounds only 4, so the host thread's reports of 4 meet
        // both states. The results are ignored here; the final count is what matters.
        deliver(vesk::INPUT_MESSAGE_KEY_BINDING_REQUEST, i % 2 ? "0A 01 04" : "0A 01 05");
    }
    // Must come before sent() is read, as the host thread may still be adding reports until then.
    host.join();
    size_t reports = 0;
    for (const std::string& line : sent()) {
        // The list also holds the 200 binding answers. Only complete, byte-exact reports count, so
        // a damaged one would leave the sum below accepted.
        if (line == sentOn("80 01 08 01 22 0A 0A 08 08 04 10 01 18 00 20 00")) ++reports;
    }
    EXPECT_EQ(static_cast<size_t>(accepted.load()), reports);
}

// ---------------------------------------------------------------------------
// Touch reports.

TEST_F(InputSourceTest, TouchReportsAreSentByteExact) {
    struct Case {
        const char* name;
        // Passed separately from the arrays: it may be smaller than they are, and zero or negative
        // means no pointers.
        int count;
        std::vector<uint32_t> ids, xs, ys;
        int action, actionIndex;
        const char* hex;
    };
    // Pointers are written as x, y, id in the caller's order, without sorting by id: ids {7, 3} go
    // out as 7, then 3. With count 1 and two-element arrays only the first entry of each is used,
    // here x 1, y 5, id 7. An event without pointers still carries its action and action index.
    const Case cases[] = {
        {"one pointer down",
         1,
         {0},
         {100},
         {200},
         vesk::ACTION_DOWN,
         0,
         "80 01 08 E8 07 1A 0D 0A 07 08 64 10 C8 01 18 00 10 00 18 00"},
        {"second pointer down, in caller order",
         2,
         {7, 3},
         {1, 2},
         {5, 6},
         vesk::ACTION_POINTER_DOWN,
         1,
         "80 01 08 E8 07 1A 14 0A 06 08 01 10 05 18 07 0A 06 08 02 10 06 18 03 10 01 18 05"},
        {"count below the array sizes takes the first",
         1,
         {7, 3},
         {1, 2},
         {5, 6},
         vesk::ACTION_UP,
         0,
         "80 01 08 E8 07 1A 0C 0A 06 08 01 10 05 18 07 10 00 18 01"},
        {"no pointers", 0, {}, {}, {}, vesk::ACTION_MOVED, 2, "80 01 08 E8 07 1A 04 10 02 18 02"},
        {"negative count adds none",
         -3,
         {},
         {},
         {},
         vesk::ACTION_UP,
         0,
         "80 01 08 E8 07 1A 04 10 00 18 01"},
    };
    // Makes the timestamp 1000, which is E8 07 on the wire (104 + 7 * 128).
    VeskUtil::MonotonicClock::SetSimulatedTimeMs(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.channels.clearSent();
        const uint64_t now =
            static_cast<uint64_t>(VeskUtil::MonotonicClock::GetCurrentMonoTimeMs());
        EXPECT_EQ(0, input.reportTouch(now, c.count, c.ids, c.xs, c.ys, c.action, c.actionIndex));
        EXPECT_EQ(std::vector<std::string>{sentOn(c.hex)}, sent());
    }
}

// The count must not exceed any of the three arrays, since one index walks through all of them.
// One short array is enough to refuse the whole report, and so is an action outside the enum.
TEST_F(InputSourceTest, TouchReportsThatCouldOverrunOrAreInvalidAreRefused) {
    struct Case {
        const char* name;
        int count;
        std::vector<uint32_t> ids, xs, ys;
        int action;
    };
    const Case cases[] = {
        {"count above all arrays", 2, {1}, {1}, {1}, vesk::ACTION_DOWN},
        {"ids short", 2, {1}, {1, 2}, {1, 2}, vesk::ACTION_DOWN},
        {"xs short", 2, {1, 2}, {1}, {1, 2}, vesk::ACTION_DOWN},
        {"ys short", 2, {1, 2}, {1, 2}, {}, vesk::ACTION_DOWN},
        {"huge count", 0x7FFFFFFF, {1}, {1}, {1}, vesk::ACTION_DOWN},
        {"action 3 is no PointerAction", 1, {1}, {1}, {1}, 3},
        {"action -1", 1, {1}, {1}, {1}, -1},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vesk::STATUS_INVALID_INPUT,
                  input.reportTouch(1, c.count, c.ids, c.xs, c.ys, c.action, 0));
    }
    EXPECT_TRUE(sent().empty());
    // Seven refusals leave seven log lines in total, so a refusal must log one line and no more.
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), log.lines().size());
}

TEST_F(InputSourceTest, TouchReportWithoutDeclaredSurfaceIsRefused) {
    // The fixture declares a touch screen but no pad, so having one surface does not allow reports
    // for the other.
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT,
              input.reportTouchPad(1, 1, {0}, {1}, {1}, vesk::ACTION_DOWN, 0));
    // Never opened and without any declaration; the refusal is a status for the caller, not the
    // silent 0 of a closed channel.
    InputSource bare(kService, &h.router);
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT,
              bare.reportTouch(1, 1, {0}, {1}, {1}, vesk::ACTION_DOWN, 0));
    EXPECT_TRUE(sent().empty());
}

TEST_F(InputSourceTest, TouchPadReportGoesToFieldSeven) {
    // A pad may be declared after the channel has opened, and its reports are accepted from then
    // on.
    input.registerTouchPad(300, 200, false, 0, 0, false, false, 5);
    EXPECT_EQ(0, input.reportTouchPad(1, 1, {0}, {10}, {20}, vesk::ACTION_DOWN, 0));
    EXPECT_EQ(
        std::vector<std::string>{sentOn("80 01 08 01 3A 0C 0A 06 08 0A 10 14 18 00 10 00 18 00")},
        sent());
}

// ---------------------------------------------------------------------------
// Input feedback.

TEST_F(InputSourceTest, FeedbackReachesTheHostOnlyForDeclaredEvents) {
    struct Case {
        const char* name;
        const char* bodyHex;
        std::vector<int> events;
        std::vector<std::string> replies;
    };
    // The fixture declares only event 1. Protobuf sets an unknown enum value such as 7 aside and
    // the getter returns the default 1, so that message passes the gate. Event 2 is a real member
    // but undeclared, so it is answered like a malformed message and the host never sees it.
    const Case cases[] = {
        {"declared event 1", "08 01", {1}, {}},
        {"no event reads as 1", "", {1}, {}},
        {"event 7 is not a member, reads as 1", "08 07", {1}, {}},
        {"undeclared event 2", "08 02", {}, {sentOn("00 FF")}},
        {"malformed", "08", {}, {sentOn("00 FF")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        callbacks->events.clear();
        h.channels.clearSent();
        // 0 in every case, including the two error replies, so the outcome has to be read from the
        // host's events and the replies.
        EXPECT_EQ(0, deliver(vesk::INPUT_MESSAGE_INPUT_FEEDBACK, c.bodyHex));
        EXPECT_EQ(c.events, callbacks->events);
        EXPECT_EQ(c.replies, sent());
    }
}

// Leaves out the fixture because that always registers callbacks. Event 2 is declared and so
// passes the gate; the missing receiver then gives 0F FF, distinct from the 00 FF for an
// undeclared event.
TEST(InputSourceNoCallbacks, DeclaredFeedbackWithoutCallbacksIsAnInternalError) {
    RouterHarness h;
    InputSource input(kService, &h.router);
    ASSERT_EQ(0, input.registerFeedbackEvents({1, 2}));
    ASSERT_EQ(0, h.openEndpoint(&input, kChannel));
    LogCapture log;
    EXPECT_EQ(
        0, feedBytes(&h.router, kChannel, typedHex(vesk::INPUT_MESSAGE_INPUT_FEEDBACK, "08 02")));
    EXPECT_EQ(std::vector<std::string>{sentOn("0F FF")}, sentMessages(h.channels));
    EXPECT_TRUE(log.contains("Input feedback 2 with no callbacks registered"));
}

// ---------------------------------------------------------------------------
// Configuration and the discovery entry.

std::string discoveryHex(InputSource& input) {
    // A fresh response for each call, so the entry always reflects the current configuration. Only
    // the inner input source message is returned; the service id is checked here and is not part
    // of the hex.
    vesk::ServiceDiscoveryResponse response;
    input.addDiscoveryInfo(&response);
    EXPECT_EQ(1, response.services_size());
    const vesk::Service& service = response.services(0);
    EXPECT_EQ(kService, service.id());
    EXPECT_TRUE(service.has_input_source_service());
    return toHex(service.input_source_service().SerializeAsString());
}

TEST(InputSourceDiscovery, EntryListsSetsAscendingAndDeclaredSurfaces) {
    RouterHarness h;
    InputSource input(kService, &h.router);
    // With nothing declared the inner message is empty but still present, as
    // has_input_source_service() confirms.
    EXPECT_EQ("", discoveryHex(input));

    // Given out of order on purpose: the entry lists 3, 4, 65536 and, for the events, 1 before 5.
    input.registerKeycodes({65536, 4, 3});
    EXPECT_EQ(0, input.registerFeedbackEvents({5, 1}));
    EXPECT_EQ(0, input.registerTouchScreen(1024, 600, vesk::CAPACITIVE, false));
    // An explicit 0 is written as 28 00, whereas the entry above, taken before this call, has no
    // such field.
    input.setInputValue5(0);
    EXPECT_EQ("0A 05 03 04 80 80 04 12 0A 08 80 08 10 D8 04 18 01 20 00 20 01 20 05 28 00",
              discoveryHex(input));
}

TEST(InputSourceDiscovery, TouchPadSensitivityIsCheckedAndAdvertised) {
    RouterHarness h;
    InputSource input(kService, &h.router);
    // 5 is refused only because no pad exists yet; values up to 10 are accepted once one is
    // declared.
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT, input.updateTouchPadUiSensitivity(5));
    input.registerTouchPad(300, 200, true, 4, 5, false, true, 3);
    EXPECT_EQ("1A 12 08 AC 02 10 C8 01 18 01 20 04 28 05 30 00 38 01 40 03", discoveryHex(input));
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT, input.updateTouchPadUiSensitivity(0));
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT, input.updateTouchPadUiSensitivity(11));
    EXPECT_EQ(0, input.updateTouchPadUiSensitivity(10));
    // Only the last byte differs from the first entry, 03 becoming 0A (10). The refused 0 and 11
    // left no trace.
    EXPECT_EQ("1A 12 08 AC 02 10 C8 01 18 01 20 04 28 05 30 00 38 01 40 0A", discoveryHex(input));
    EXPECT_TRUE(sentMessages(h.channels).empty());
}

TEST(InputSourceDiscovery, InvalidHostEnumValuesAreRefused) {
    RouterHarness h;
    InputSource input(kService, &h.router);
    LogCapture log;
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT, input.registerTouchScreen(800, 480, 0, false));
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT, input.registerTouchScreen(800, 480, 4, false));
    // An accepted set placed between the refusals, so that the entry below can show whether a
    // later refused call replaced it.
    EXPECT_EQ(0, input.registerFeedbackEvents({2}));
    // One invalid member refuses the whole set; the valid 1 is not added either.
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT, input.registerFeedbackEvents({1, 6}));
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT, input.registerFeedbackEvents({0}));
    EXPECT_EQ(4u, log.lines().size());
    // Nothing declared by the refused calls; the earlier event set stays.
    EXPECT_EQ("20 02", discoveryHex(input));
    // The refused registrations declared no screen, so even a report with no pointers is turned
    // away.
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT,
              input.reportTouch(1, 0, {}, {}, {}, vesk::ACTION_DOWN, 0));
}

}  // namespace

// Navigation, phone and media playback status between the test phone and the head unit over
// loopback TCP with TLS: the head unit starts the instrument cluster when the phone opens the
// navigation channel, and the phone's guidance, calls and playback reach the host's callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "E2eHarness.h"
#include "LogCapture.h"
#include "NavigationStatusScenario.h"
#include "StatusReportScenario.h"
#include "media_playback_status.pb.h"
#include "navigation_status.pb.h"
#include "phone_status.pb.h"

using testphone::ServiceKind;
using testphone::StatusReport;

namespace {

// Sends scripted navigation, call and playback messages from the phone and checks the text that
// the head unit's host callbacks record for them. Three builders create the protobuf messages,
// scenario objects carry them into the session, and the test compares the resulting events with
// fixed lines. The values in the builders and the expected lines form a pair, so a change to one
// needs the same change in the other.
const std::string kImage("\x89PNG\x00\xff", 6);  // Binary turn image.

testphone::NavigationStatusScenarioConfig navigationGuidance() {
    testphone::NavigationStatusScenarioConfig c;
    c.status.set_status(vesk::NavigationStatus::ACTIVE);
    c.turn.set_road("Main St");
    c.turn.set_turn_side(vesk::NavigationNextTurnEvent::RIGHT);
    c.turn.set_event(vesk::NavigationNextTurnEvent::TURN);
    // The constant is built with an explicit length of 6 because it contains a zero byte; built
    // from the pointer alone it would end after four bytes, and the event would not report 6.
    c.turn.set_image(kImage);
    c.turn.set_turn_number(2);
    c.turn.set_turn_angle(90);
    c.distance.set_distance(300);
    c.distance.set_time_seconds(20);
    // In thousandths of the display unit: 300000 stands for 300 metres, the same distance as set
    // above.
    c.distance.set_display_distance_e3(300000);
    c.distance.set_display_distance_unit(vesk::NavigationNextTurnDistanceEvent::METERS);
    c.state.add_steps()->mutable_road()->set_name("Main St");
    c.state.add_destinations()->set_address("Home");
    // Called for its side effect: it marks the current road as present though its fields stay
    // unset. No destination distances are added, hence the 0 in the expected position line.
    c.position.mutable_current_road();
    return c;
}

std::vector<StatusReport> phoneCalls() {
    auto status = std::make_shared<vesk::PhoneStatus>();
    vesk::PhoneStatus_Call* call = status->add_calls();
    call->set_phone_state(vesk::PhoneStatus::IN_CALL);
    call->set_duration(65);
    call->set_number("+15550100");
    call->set_id("c1");
    call->set_number_type("mobile");
    // The length is given because the last byte is zero; without it the thumbnail would have two
    // bytes instead of three.
    call->set_thumbnail(std::string("\xff\xd8\x00", 3));
    // The pointer now refers to the second call. That one leaves number, id, type and thumbnail
    // unset, to check that absent fields reach the host as empty text and 0 bytes.
    call = status->add_calls();
    call->set_phone_state(vesk::PhoneStatus::INCOMING);
    call->set_duration(0);
    // Pairs the message with the type id it is sent under; the two must agree for the receiver to
    // parse it.
    return {{vesk::PHONE_STATUS, status}};
}

std::vector<StatusReport> playback() {
    auto status = std::make_shared<vesk::MediaPlaybackStatus>();
    status->set_state(vesk::MediaPlaybackStatus::PLAYING);
    status->set_text_2("Phone");
    status->set_value_3(42);
    auto metadata = std::make_shared<vesk::MediaPlaybackMetadata>();
    // Each text differs so that a swapped field shows up. The host's line prints them as A, C, B,
    // D, E, so the third text comes before the second there.
    metadata->set_text_1("A");
    metadata->set_text_2("B");
    metadata->set_text_3("C");
    metadata->set_text_4("D");
    metadata->set_text_5("E");
    metadata->set_value_6(7);
    // Negative, so a lost sign would show in the expected line.
    metadata->set_value_7(-5);
    return {{vesk::MEDIA_PLAYBACK_STATUS, status}, {vesk::MEDIA_PLAYBACK_METADATA, metadata}};
}

}  // namespace

TEST(E2eStatusServices, GuidanceCallsAndPlaybackReachTheHost) {
    LogCapture log;  // The head unit library's log lines.
    // The test keeps its own shared pointers to the scenarios, so their records can still be read
    // once the session is over.
    auto navigation = std::make_shared<testphone::NavigationStatusScenario>(navigationGuidance());
    auto phone = std::make_shared<testphone::StatusReportScenario>("phone status", phoneCalls());
    auto media = std::make_shared<testphone::StatusReportScenario>("media playback", playback());
    TestHeadUnitConfig headUnit = e2eHeadUnitConfig();
    // Brings the endpoint count from nine to the twelve checked below.
    headUnit.statusServices = true;
    const E2eRun run = runE2eSession(e2ePhoneConfig(), headUnit, nullptr, std::chrono::seconds(10),
                                     {{ServiceKind::NavigationStatus, navigation},
                                      {ServiceKind::PhoneStatus, phone},
                                      {ServiceKind::MediaPlayback, media}});

    ASSERT_TRUE(run.listening);
    EXPECT_EQ(run.phone.end, testphone::SessionEnd::ByeByeCompleted) << describe(run);
    EXPECT_EQ(run.headUnit.endpointsRegistered, 12u);
    EXPECT_EQ(run.phone.unexpectedReplies + run.phone.internalErrorReplies +
                  run.phone.framingErrorNotices,
              0)
        << describe(run);
    EXPECT_TRUE(run.phone.unhandledMessages.empty()) << describe(run);

    // The start came once, on the opened navigation channel, with an empty body.
    EXPECT_NE(navigation->record().channel, 0);
    EXPECT_EQ(navigation->record().starts, 1) << describe(run);
    EXPECT_EQ(navigation->record().error, "");
    EXPECT_NE(phone->channel(), 0);
    EXPECT_NE(media->channel(), 0);

    std::vector<std::string> events;
    // Flattens each event to "source: text", the form of the expected lines.
    for (const HeadUnitEvents::Event& e : run.events) events.push_back(e.source + ": " + e.text);
    const std::vector<std::string> expected = {
        "navigation: status 1",
        "navigation: next turn on \"Main St\", side 2, event 4, image of 6 bytes, angle 90, "
        "number 2",
        "navigation: next turn in 300 (20 s), shown as 300000e-3 unit 1",
        "navigation: route of 1 steps, 1 destinations",
        "navigation: position with 0 destination distances",
        "phone status: 2 calls; state 1 number \"+15550100\" id \"c1\" type \"mobile\" duration "
        "65 thumbnail of 3 bytes; state 4 number \"\" id \"\" type \"\" duration 0 thumbnail of 0 "
        "bytes",
        "media playback: state 2 \"Phone\" value 42",
        "media playback: metadata \"A\" \"C\" \"B\" \"D\" \"E\" 7 -5",
    };
    for (const std::string& line : expected) {
        // Exactly one match catches both a missing and a repeated callback. The order of the lines
        // is not checked, and other events may occur between them.
        EXPECT_EQ(std::count(events.begin(), events.end(), line), 1) << line << describe(run);
    }
    EXPECT_FALSE(log.contains("Failed to parse proto"));
}

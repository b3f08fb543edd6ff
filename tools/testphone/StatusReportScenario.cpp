/*
 * Sends a fixed list of status messages as soon as its channel opens, then reports that in its
 * summary. fixedStatusReports() builds a ready scenario for each of three service kinds; the link
 * later calls onChannelOpened(), which sends the list in order. mChannel holds the channel used
 * and doubles as the sign that sending has begun.
 */
#include "StatusReportScenario.h"

#include "PhoneLink.h"
#include "media_playback_status.pb.h"
#include "navigation_status.pb.h"
#include "phone_status.pb.h"

namespace testphone {

void StatusReportScenario::onChannelOpened(PhoneLink& link, const PhoneChannel& channel) {
    // Only the first channel gets the reports; 0 means none has opened yet. Opening a second one
    // does not send them again.
    if (mChannel != 0) return;
    mChannel = channel.id;
    link.log(mName + ": sending " + std::to_string(mReports.size()) + " reports");
    for (const StatusReport& report : mReports) {
        link.sendMessage(channel.id, report.type, *report.message);
    }
}

std::string StatusReportScenario::summary() const {
    // Empty text tells that no channel was opened for this scenario.
    if (mChannel == 0) return std::string();
    return mName + ": " + std::to_string(mReports.size()) + " reports sent";
}

// The messages are shared pointers kept in the scenario's list, so they outlive this function and
// are there when the channel opens.
std::shared_ptr<StatusReportScenario> fixedStatusReports(ServiceKind kind) {
    switch (kind) {
        case ServiceKind::PhoneStatus: {
            auto status = std::make_shared<vesk::PhoneStatus>();
            // Both calls go into one PhoneStatus message, so the head unit gets a single report
            // with an incoming call and a held one.
            for (auto state : {vesk::PhoneStatus::INCOMING, vesk::PhoneStatus::ON_HOLD}) {
                vesk::PhoneStatus::Call* call = status->add_calls();
                call->set_phone_state(state);
                call->set_duration(12);
                call->set_number("+15550100");
            }
            return std::make_shared<StatusReportScenario>(
                "phone status", std::vector<StatusReport>{{vesk::PHONE_STATUS, status}});
        }
        case ServiceKind::MediaPlayback: {
            auto status = std::make_shared<vesk::MediaPlaybackStatus>();
            status->set_state(vesk::MediaPlaybackStatus::PLAYING);
            status->set_text_2("Test Player");
            status->set_value_3(42);
            auto metadata = std::make_shared<vesk::MediaPlaybackMetadata>();
            metadata->set_text_1("Test Pattern");
            metadata->set_text_2("The Test Phone");
            metadata->set_text_3("Colour Bars");
            metadata->set_value_6(180);
            // The list order is the sending order: the playing state goes out before the metadata.
            return std::make_shared<StatusReportScenario>(
                "media playback status",
                std::vector<StatusReport>{{vesk::MEDIA_PLAYBACK_STATUS, status},
                                          {vesk::MEDIA_PLAYBACK_METADATA, metadata}});
        }
        case ServiceKind::NavigationStatus: {
            auto status = std::make_shared<vesk::NavigationStatus>();
            status->set_status(vesk::NavigationStatus::ACTIVE);
            auto turn = std::make_shared<vesk::NavigationNextTurnEvent>();
            turn->set_road("Ring Road");
            turn->set_turn_side(vesk::NavigationNextTurnEvent::RIGHT);
            turn->set_event(vesk::NavigationNextTurnEvent::TURN);
            turn->set_turn_angle(90);
            auto distance = std::make_shared<vesk::NavigationNextTurnDistanceEvent>();
            distance->set_distance(350);
            distance->set_time_seconds(40);
            // The display distance is in thousandths of its unit, so 350 metres become 350 * 1000
            // = 350000. It has to change together with set_distance() above.
            distance->set_display_distance_e3(350000);
            distance->set_display_distance_unit(vesk::NavigationNextTurnDistanceEvent::METERS);
            return std::make_shared<StatusReportScenario>(
                "navigation status",
                std::vector<StatusReport>{
                    {vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATUS, status},
                    {vesk::INSTRUMENT_CLUSTER_NAVIGATION_TURN_EVENT, turn},
                    {vesk::INSTRUMENT_CLUSTER_NAVIGATION_DISTANCE_EVENT, distance}});
        }
        default:
            // Other kinds have no fixed reports, so callers must check for null before using the
            // result.
            return nullptr;
    }
}

}  // namespace testphone

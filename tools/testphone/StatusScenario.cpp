/*
 * Plays the phone's part on the three status channels: when one opens, a fixed set of protobuf
 * messages goes out through the link and counters record it. The channel's kind picks the branch
 * both on opening and on receiving, so one object can serve several kinds and adds up its counters
 * over them. Messages that arrive are counted without being parsed. The summary is built from the
 * same counters.
 */
#include "StatusScenario.h"

#include "PhoneLink.h"
#include "media_playback_status.pb.h"
#include "navigation_status.pb.h"
#include "phone_status.pb.h"

namespace testphone {

// Sends right from the callback, while the channel has just been reported open. Other kinds fall
// to the default and send nothing.
void StatusScenario::onChannelOpened(PhoneLink& link, const PhoneChannel& channel) {
    switch (channel.kind) {
        case ServiceKind::PhoneStatus: {
            vesk::PhoneStatus status;
            for (auto state : {vesk::PhoneStatus::INCOMING, vesk::PhoneStatus::ON_HOLD}) {
                vesk::PhoneStatus::Call* call = status.add_calls();
                call->set_phone_state(state);
                call->set_duration(12);
                call->set_number("+15550100");
            }
            link.log("status: two calls, incoming and on hold");
            link.sendMessage(channel.id, vesk::PHONE_STATUS, status);
            // Counts call entries rather than messages: the one PhoneStatus above holds two calls,
            // so this adds 2.
            mCalls += status.calls_size();
            break;
        }
        case ServiceKind::MediaPlayback: {
            vesk::MediaPlaybackStatus status;
            status.set_state(vesk::MediaPlaybackStatus::PLAYING);
            status.set_text_2("Test Player");
            status.set_value_3(42);
            link.sendMessage(channel.id, vesk::MEDIA_PLAYBACK_STATUS, status);
            vesk::MediaPlaybackMetadata metadata;
            metadata.set_text_1("Test Pattern");
            metadata.set_text_2("The Test Phone");
            metadata.set_text_3("Colour Bars");
            metadata.set_value_6(180);
            link.sendMessage(channel.id, vesk::MEDIA_PLAYBACK_METADATA, metadata);
            link.log("status: playback and metadata");
            mMedia += 2;
            break;
        }
        case ServiceKind::NavigationStatus: {
            vesk::NavigationStatus status;
            status.set_status(vesk::NavigationStatus::ACTIVE);
            link.sendMessage(channel.id, vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATUS, status);
            vesk::NavigationNextTurnEvent turn;
            turn.set_road("Ring Road");
            turn.set_turn_side(vesk::NavigationNextTurnEvent::RIGHT);
            turn.set_event(vesk::NavigationNextTurnEvent::TURN);
            turn.set_turn_angle(90);
            link.sendMessage(channel.id, vesk::INSTRUMENT_CLUSTER_NAVIGATION_TURN_EVENT, turn);
            vesk::NavigationNextTurnDistanceEvent distance;
            distance.set_distance(350);
            distance.set_time_seconds(40);
            // The same distance in thousandths of the display unit: 350 m * 1000 = 350000. Change
            // it together with set_distance.
            distance.set_display_distance_e3(350000);
            distance.set_display_distance_unit(vesk::NavigationNextTurnDistanceEvent::METERS);
            link.sendMessage(channel.id, vesk::INSTRUMENT_CLUSTER_NAVIGATION_DISTANCE_EVENT,
                             distance);
            link.log("status: navigation active, turn right into Ring Road in 350 m");
            mNavigation += 3;
            break;
        }
        default:
            break;
    }
}

// True tells TestPhone that the message was dealt with, which keeps it out of the unhandled list;
// false leaves the logging and listing to TestPhone.
bool StatusScenario::onMessage(PhoneLink&, const PhoneChannel& channel, uint16_t,
                               const std::string&) {
    switch (channel.kind) {
        case ServiceKind::PhoneStatus:
        case ServiceKind::MediaPlayback:
        case ServiceKind::NavigationStatus:
            ++mReplies;
            return true;
        default:
            return false;
    }
}

std::string StatusScenario::summary() const {
    std::string sent;
    // Zero counts add nothing, and the comma goes in only once there is text before it: 2 calls, 2
    // media and 0 navigation give "2 calls, 2 media".
    auto add = [&sent](int n, const char* what) {
        if (n == 0) return;
        sent += (sent.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(mCalls, "calls");
    add(mMedia, "media");
    add(mNavigation, "navigation");
    // Empty when nothing was sent, even if replies were counted; TestPhone::run() leaves empty
    // summaries out of its result.
    if (sent.empty()) return std::string();
    return "status: " + sent + " sent; " + std::to_string(mReplies) + " replies";
}

}  // namespace testphone

/*
 * Holds back the configured guidance until the head unit sends its start message on the first
 * navigation channel, then sends all five messages in one go. Opening the channel only records its
 * id, which onMessage uses as its filter. The start counter both prevents a second round of
 * guidance and tells isDone that the work is finished.
 */
#include "NavigationStatusScenario.h"

#include "PhoneLink.h"

namespace testphone {

void NavigationStatusScenario::onChannelOpened(PhoneLink& link, const PhoneChannel& channel) {
    (void)link;
    if (mActive) return;
    mActive = true;
    mRecord.channel = channel.id;
}

bool NavigationStatusScenario::onMessage(PhoneLink& link, const PhoneChannel& channel,
                                         uint16_t type, const std::string& body) {
    if (channel.id != mRecord.channel) return false;
    if (type == vesk::INSTRUMENT_CLUSTER_STOP) {
        ++mRecord.stops;
        return true;
    }
    if (type != vesk::INSTRUMENT_CLUSTER_START) return false;
    // A start with a body is recorded as an error, but guidance is still sent.
    if (!body.empty() && mRecord.error.empty()) mRecord.error = "start with a body";
    // The first start makes the counter 1 and goes on; repeats are accepted and counted without
    // sending anything again.
    if (++mRecord.starts > 1) return true;
    link.log("navigation: instrument cluster started; sending guidance");
    link.sendMessage(channel.id, vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATUS, mConfig.status);
    link.sendMessage(channel.id, vesk::INSTRUMENT_CLUSTER_NAVIGATION_TURN_EVENT, mConfig.turn);
    link.sendMessage(channel.id, vesk::INSTRUMENT_CLUSTER_NAVIGATION_DISTANCE_EVENT,
                     mConfig.distance);
    link.sendMessage(channel.id, vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATE, mConfig.state);
    link.sendMessage(channel.id, vesk::INSTRUMENT_CLUSTER_NAVIGATION_CURRENT_POSITION,
                     mConfig.position);
    return true;
}

bool NavigationStatusScenario::isDone() const {
    // Stops play no part here: one start, or an error, is enough. If no channel was opened there
    // is nothing to wait for.
    return !mActive || !mRecord.error.empty() || mRecord.starts > 0;
}

std::string NavigationStatusScenario::summary() const {
    if (!mActive) return std::string();
    std::string out = "navigation: " + std::to_string(mRecord.starts) + " starts";
    if (!mRecord.error.empty()) out += ", error: " + mRecord.error;
    return out;
}

}  // namespace testphone

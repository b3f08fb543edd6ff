#include "StatusReportScenario.h"

#include "PhoneLink.h"

namespace testphone {

void StatusReportScenario::onChannelOpened(PhoneLink& link, const PhoneChannel& channel) {
    if (mChannel != 0) return;
    mChannel = channel.id;
    link.log(mName + ": sending " + std::to_string(mReports.size()) + " reports");
    for (const StatusReport& report : mReports) {
        link.sendMessage(channel.id, report.type, *report.message);
    }
}

std::string StatusReportScenario::summary() const {
    if (mChannel == 0) return std::string();
    return mName + ": " + std::to_string(mReports.size()) + " reports sent";
}

}  // namespace testphone

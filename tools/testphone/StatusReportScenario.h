#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "IPhoneServiceHandler.h"
#include "PhoneServices.h"

namespace testphone {

// One typed message the phone sends.
struct StatusReport {
    uint16_t type;
    std::shared_ptr<const google::protobuf::MessageLite> message;
};

// Sends its reports, in order, as soon as a channel of its kind is open; nothing comes back
// on these channels (phone status, media playback status).
class StatusReportScenario : public IPhoneServiceHandler {
public:
    StatusReportScenario(std::string name, std::vector<StatusReport> reports)
        : mName(std::move(name)), mReports(std::move(reports)) {}

    void onChannelOpened(PhoneLink& link, const PhoneChannel& channel) override;
    std::string summary() const override;

    // Channel the reports went on; 0 before. Read after the session.
    uint8_t channel() const { return mChannel; }

private:
    const std::string mName;                   // "phone status", for the log.
    const std::vector<StatusReport> mReports;  // As given.
    uint8_t mChannel = 0;                      // Set on the first open.
};

// The test phone's fixed reports for a status channel of `kind`: two calls (incoming, on hold)
// for phone status, a playback status and its metadata for media playback, a navigation
// status, a turn and its distance for navigation status; null for any other kind.
std::shared_ptr<StatusReportScenario> fixedStatusReports(ServiceKind kind);

}  // namespace testphone

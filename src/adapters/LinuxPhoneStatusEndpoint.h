#pragma once

#include <cstdint>
#include <memory>

#include "EndpointAdapter.h"
#include "PhoneStatusEndpoint.h"

namespace libmiravo {

class IPhoneStatusListener;
class PhoneStatusCallbacks;

// Passes the phone's call states to the host's phone status listener.
class LinuxPhoneStatusEndpoint : public EndpointAdapter<PhoneStatusEndpoint, PhoneStatusCallbacks> {
public:
    // `listener` is not owned and may be null; `debugLog` lets call numbers, caller ids and
    // thumbnails into the log (escaped).
    LinuxPhoneStatusEndpoint(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId,
                             IPhoneStatusListener* listener, bool debugLog);
    ~LinuxPhoneStatusEndpoint() override;

    bool init() override;
    void shutdown() override;
    const char* name() const override { return "phone status"; }

private:
    friend class PhoneStatusCallbacks;

    IPhoneStatusListener* const mListener;  // Not owned; may be null.
    const bool mDebugLog;                   // The configuration's debug switch.
};

}  // namespace libmiravo

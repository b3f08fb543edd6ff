#pragma once

#include <cstdint>
#include <memory>

#include "EndpointAdapter.h"
#include "NavigationStatusEndpoint.h"

namespace libmiravo {

class NavigationStatusCallbacks;

// Logs the phone's navigation status, turns and distances.
class LinuxNavigationStatusEndpoint
    : public EndpointAdapter<NavigationStatusEndpoint, NavigationStatusCallbacks> {
public:
    LinuxNavigationStatusEndpoint(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId,
                                  int32_t minimumIntervalMs, int32_t imageWidth,
                                  int32_t imageHeight, int32_t imageColourDepth,
                                  int instrumentClusterType);
    ~LinuxNavigationStatusEndpoint() override;

    bool init() override;
    // Stops the instrument cluster and frees the endpoint.
    void shutdown() override;
    const char* name() const override { return "navigation status"; }
};

}  // namespace libmiravo

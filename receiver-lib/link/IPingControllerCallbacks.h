#pragma once

#include <cstdint>
#include <vector>

#include "protos.pb.h"

namespace VeskService {

// What the ping service needs of the controller. Called on the ping timer thread.
class IPingControllerCallbacks {
public:
    virtual ~IPingControllerCallbacks() = default;

    virtual void sendPingRequest(int64_t timestamp, bool report) = 0;
    virtual void unrecoverableError(vesk::MessageStatus status) = 0;
    virtual void onHighLatency(std::vector<int> latencies) = 0;
    virtual void onNormalLatency(std::vector<int> latencies) = 0;
};

}  // namespace VeskService

#pragma once

#include <cstdint>

#include "IMessageRouter.h"
#include "IPingControllerCallbacks.h"

namespace VeskService {

// Keep-alive pings of the control channel; also a connection-configuration listener.
class IPingService : public IConnectionConfigurationListener {
public:
    ~IPingService() override = default;

    virtual void setControllerCallbacks(IPingControllerCallbacks* callbacks) = 0;
    virtual void start() = 0;
    virtual void shutdown() = 0;
    // Whether `timestamp` was pending.
    virtual bool pingResponseCallback(int64_t timestamp) = 0;
};

}  // namespace VeskService

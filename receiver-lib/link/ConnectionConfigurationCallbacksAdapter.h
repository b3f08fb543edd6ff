#pragma once

#include <memory>

#include "IConnectionConfigurationCallbacks.h"
#include "IMessageRouter.h"

// Lets a host take part in the connection configuration with its wireless TCP settings.
class ConnectionConfigurationCallbacksAdapter : public IConnectionConfigurationListener {
public:
    explicit ConnectionConfigurationCallbacksAdapter(
        std::shared_ptr<IConnectionConfigurationCallbacks> callbacks);

    void applyConnectionConfiguration(const vesk::ConnectionConfiguration& config) override;
    vesk::ConnectionConfiguration getConnectionConfiguration() override;

private:
    std::shared_ptr<IConnectionConfigurationCallbacks> mCallbacks;  // Shared with the host.
};

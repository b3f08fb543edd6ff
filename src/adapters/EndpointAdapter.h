#pragma once

#include <memory>
#include <utility>

#include "ServiceAdapter.h"
#include "VeskLog.h"
#include "VeskReceiver.h"

namespace libmiravo {

// Stands in for the callbacks object of an adapter whose endpoint calls nothing.
struct NoCallbacks {};

// The shape every endpoint adapter shares: it holds the connection's receiver, owns its
// endpoint and shares a callbacks object (which points back at the adapter) with it.
// The adapter's init() configures the endpoint and ends with registerEndpoint(); its
// shutdown() ends with release(). Built, initialised and shut down on the run-loop thread,
// destroyed by whichever holder lets go last (ServiceAdapter); the callbacks run on the
// link's reader thread in between.
template <typename Endpoint, typename Callbacks = NoCallbacks>
class EndpointAdapter : public ServiceAdapter {
public:
    EndpointAdapter(const EndpointAdapter&) = delete;
    EndpointAdapter& operator=(const EndpointAdapter&) = delete;

    // Null after shutdown.
    Endpoint* endpoint() const { return mEndpoint.get(); }

protected:
    EndpointAdapter(std::shared_ptr<VeskReceiver> receiver, std::unique_ptr<Endpoint> endpoint,
                    std::shared_ptr<Callbacks> callbacks = nullptr)
        : mReceiver(std::move(receiver)),
          mEndpoint(std::move(endpoint)),
          mCallbacks(std::move(callbacks)) {}
    ~EndpointAdapter() override = default;

    // The last step of init: the endpoint under its service id; false when the id is
    // taken or there is nothing to register.
    bool registerEndpoint() {
        return mReceiver != nullptr && mEndpoint != nullptr &&
               mReceiver->registerService(mEndpoint.get());
    }

    // The last step of shutdown: logs `line`, frees the endpoint (which lets go of the
    // callbacks) and lets go of the receiver whose router the endpoint used.
    void release(const char* line) {
        veskLog("%s", line);
        mEndpoint.reset();
        mCallbacks.reset();
        mReceiver.reset();
    }

    std::shared_ptr<VeskReceiver> mReceiver;  // Shared with the Sink and the other adapters.
    std::unique_ptr<Endpoint> mEndpoint;      // Owned; built with the receiver's router.
    std::shared_ptr<Callbacks> mCallbacks;    // Shared with the endpoint.
};

// An endpoint of `serviceId` on the receiver's router; extra arguments follow the router.
template <typename Endpoint, typename... Args>
std::unique_ptr<Endpoint> makeEndpoint(VeskReceiver& receiver, uint8_t serviceId, Args&&... args) {
    return std::make_unique<Endpoint>(serviceId, &receiver.router(), std::forward<Args>(args)...);
}

}  // namespace libmiravo

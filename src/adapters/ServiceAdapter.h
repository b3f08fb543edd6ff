#pragma once

namespace libmiravo {

// What the Sink holds of every adapter of a connection: built, initialised and shut down on
// the run-loop thread, in the Sink's building and teardown order; destroyed by whichever
// holder lets go last (the Sink's teardown, or a forwarder whose call was still running).
class ServiceAdapter {
public:
    virtual ~ServiceAdapter() = default;

    // Prepares the service and registers it with the receiver; false when it cannot serve.
    virtual bool init() = 0;
    // Ends the service; the adapter is destroyed when its last holder lets go.
    virtual void shutdown() = 0;
    // The service, as the teardown trace names it.
    virtual const char* name() const = 0;
};

}  // namespace libmiravo

#pragma once

#include <atomic>
#include <memory>

#include "MiravoSettings.h"
#include "MiravoTypes.h"
#include "Thread.h"

namespace libmiravo {

class IAccessoryCommunication;
class ILinuxAccessoryTransport;
class Sink;
struct SinkContext;
class Timers;

// What the run loop uses of the object that owns it (MiravoImpl).
class IRunLoopOwner {
public:
    // The configuration now: the run takes one snapshot at its start.
    virtual MiravoSettings settings() const = 0;
    virtual void setState(State state) = 0;
    // A shutdown came while the run loop ran; the run loop clears it when it begins and ends.
    virtual bool stopping() const = 0;
    virtual void setStopping(bool stopping) = 0;
    // Both null when the run cannot connect.
    virtual IAccessoryCommunication* accessory() const = 0;
    virtual std::shared_ptr<Sink> sink() const = 0;
    // The host's RFCOMM stream for the accessory's init; null when there is none to use.
    virtual ILinuxAccessoryTransport* connectTransport() const = 0;
    // Listeners and callbacks for the Sink, as registered now.
    virtual SinkContext sinkContext() = 0;
    virtual Timers& timers() = 0;
    // Asks the running link to stop and the accessory to end its wait; does not wait.
    virtual void shutdown() = 0;

protected:
    ~IRunLoopOwner() = default;
};

// Carries one connection from start to end on its own thread: Connecting, the accessory up,
// the phone's TCP connection, the receiver built and run by the Sink, shutdown, Disconnect.
// Created once by its owner, started by every accepted start, joined by the owner.
class MiravoRunLoop : public Thread {
public:
    explicit MiravoRunLoop(IRunLoopOwner* owner);
    ~MiravoRunLoop() override;

    void requestStop() { mStopRequested.store(true); }
    void clearStopRequest() { mStopRequested.store(false); }
    bool stopRequested() const { return mStopRequested.load(); }
    // The run has passed its last shutdown and is about to end.
    bool finishing() const { return mFinishing.load(); }

protected:
    void run() override;

private:
    IRunLoopOwner* const mOwner;              // Not owned; owns this object.
    std::atomic<bool> mStopRequested{false};  // Set by the owner's shutdown, cleared by start.
    std::atomic<bool> mFinishing{false};      // From the end of the run's work to its return.
};

}  // namespace libmiravo

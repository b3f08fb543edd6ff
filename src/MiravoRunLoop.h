#pragma once

#include <atomic>

#include "Thread.h"

namespace libmiravo {

class MiravoImpl;

// Carries one connection from start to end on its own thread: Connecting, the accessory up,
// the phone's TCP connection, the receiver built and run by the Sink, shutdown, Disconnect.
// Created once by MiravoImpl, started by every accepted start, joined by MiravoImpl.
class MiravoRunLoop : public Thread {
public:
    explicit MiravoRunLoop(MiravoImpl* owner);
    ~MiravoRunLoop() override;

    void requestStop() { mStopRequested.store(true); }
    void clearStopRequest() { mStopRequested.store(false); }
    bool stopRequested() const { return mStopRequested.load(); }
    // The run has passed its last shutdown and is about to end.
    bool finishing() const { return mFinishing.load(); }

protected:
    void run() override;

private:
    MiravoImpl* const mOwner;                 // Not owned; owns this object.
    std::atomic<bool> mStopRequested{false};  // Set by MiravoImpl::shutdown, cleared by start.
    std::atomic<bool> mFinishing{false};      // From the end of the run's work to its return.
};

}  // namespace libmiravo

#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "MiravoTypes.h"
#include "Thread.h"

namespace libmiravo {

// "Disconnect", "Connecting", "Connected", "?" for any other value.
const char* stateName(State state);

// The moves of the connection state:
//
//   from \ to     Disconnect  Connecting  Connected
//   Disconnect    -           yes         no
//   Connecting    yes         -           yes, unless a stop is in progress
//   Connected     yes         no          -
//
// Disconnect -> Connecting when the run loop begins; Connecting -> Connected at the first
// acknowledged video frame; back to Disconnect when the run loop ends.
bool stateMoveAllowed(State from, State to, bool stopping);

// One thread that runs posted tasks one after another, in posting order: every state
// notification and every asynchronous stop. Owned and joined by MiravoImpl.
class OrderedNotifier : public Thread {
public:
    OrderedNotifier();
    // Runs what is queued, then joins.
    ~OrderedNotifier() override;

    // Queues `task`; the first post starts the thread. From any thread, a task included;
    // dropped (with a log line) after stop().
    void post(std::function<void()> task);
    // Waits until everything posted so far has run; not from a task.
    void drain();
    // Runs what is queued and ends the thread; not from a task.
    void stop();
    // stop(), waiting for the thread only until `deadline`: false when it still runs then.
    // From a task, only ends the thread once that task returns.
    bool stopWithin(std::chrono::steady_clock::time_point deadline);

protected:
    void run() override;

private:
    std::mutex mLock;                          // Guards the fields below.
    std::condition_variable mChanged;          // Signalled on post, task end and stop.
    std::deque<std::function<void()>> mTasks;  // Not yet run, oldest first.
    bool mBusy = false;                        // A task is running.
    bool mStarted = false;                     // The thread was started.
    bool mQuit = false;                        // stop() was called.
};

}  // namespace libmiravo

#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace VeskUtil {

// One-thread task queue. Tasks run in posting order; a task posted with an id
// other than 0 can be cancelled while still queued.
class ControlExecutor {
public:
    ControlExecutor();
    virtual ~ControlExecutor();

    ControlExecutor(const ControlExecutor&) = delete;
    ControlExecutor& operator=(const ControlExecutor&) = delete;

    // Queues `task`; dropped once stopped.
    void Post(std::function<void()> task, unsigned int id);
    // Removes queued tasks with `id` (not 0) and waits until none with it runs
    // (from a task itself it does not wait).
    void Cancel(unsigned int id);
    // Drops queued tasks and ends the worker (joined unless called from a task).
    void Stop();

private:
    using Task = std::pair<std::function<void()>, unsigned int>;
    using TaskList = std::list<Task>;

    void Loop();
    bool OnWorker() const;  // mLock held.

    std::thread mWorker;                                           // Runs Loop; started in the constructor body.
    mutable std::mutex mLock;                                      // Guards everything below.
    std::condition_variable mWakeUp;                               // Wakes the worker and Cancel's waiters.
    TaskList mTasks;                                               // Queued tasks, oldest first.
    std::unordered_multimap<unsigned int, TaskList::iterator> mTaskIndex;  // Queued tasks with an id.
    unsigned int mCurrentId;                                       // Id of the running task, 0 when none.
    bool mRunning;                                                 // True from construction to Stop.
    std::thread::id mWorkerId;                                     // The worker's id.
    std::mutex mJoinLock;                                          // Serialises joining the worker.
};

}  // namespace VeskUtil

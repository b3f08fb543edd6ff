#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "Mutex.h"
#include "Semaphore.h"
#include "Thread.h"

namespace libmiravo {

// One piece of work for a WorkQueue thread.
class WorkItem {
public:
    virtual ~WorkItem() = default;
    virtual void run() = 0;
};

class WorkQueue;

// A worker of a WorkQueue: runs its items until the queue shuts down.
class WorkQueueThread : public Thread {
public:
    explicit WorkQueueThread(WorkQueue* queue) : mQueue(queue) {}
    ~WorkQueueThread() override { join(); }

protected:
    void run() override;

private:
    WorkQueue* const mQueue;  // Not owned; outlives the thread.
};

// Items run in queueing order on a fixed number of threads (one for the video frames, which
// keeps their order). Any thread may queue; start and shutdown belong to the owner.
class WorkQueue {
public:
    // `capacity`: the most items waiting at once; 0 for no bound.
    explicit WorkQueue(int threadCount = 1, size_t capacity = 0);
    ~WorkQueue();

    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Starts every thread; true only when all of them started. A queue starts once.
    bool start();
    // False, and the item is not kept, when the queue already holds `capacity` items.
    bool queueWork(const std::shared_ptr<WorkItem>& item);
    // Queued whatever the bound and not counted against it: the caller bounds these itself.
    void queueWorkUnbounded(const std::shared_ptr<WorkItem>& item);
    // Waits for an item; empty when woken with nothing queued (shutdown).
    std::shared_ptr<WorkItem> dequeueWork();
    // Wakes and joins every thread; items still queued are not run. Nothing to do for a
    // queue never started or already shut down.
    void shutdown();
    bool isShutdown() const { return mShutdown.load(); }
    // Names the threads "<prefix>-<index>".
    void setName(const char* prefix);

private:
    struct Entry {
        std::shared_ptr<WorkItem> item;
        bool counted;  // Counts against mCapacity.
    };
    // False when `counted` and the bound is reached.
    bool push(const std::shared_ptr<WorkItem>& item, bool counted);

    std::deque<Entry> mQueue;  // Guarded by mLock. Oldest first.
    size_t mCounted = 0;       // Guarded by mLock. Counted entries.
    Semaphore mQueued;         // One count per item and per wake-up.
    Mutex mLock;               // Guards mQueue only.
    std::unique_ptr<std::unique_ptr<WorkQueueThread>[]> mThreads;  // Null when not started.
    const int mThreadCount;                                        // Entries of mThreads.
    const size_t mCapacity;                                        // 0: unbounded.
    std::atomic<bool> mShutdown{false};  // Set by shutdown; read by the threads.
};

}  // namespace libmiravo

#include "WorkQueue.h"

#include <cstdio>

#include "VeskLog.h"

namespace libmiravo {

void WorkQueueThread::run() {
    while (!mQueue->isShutdown()) {
        std::shared_ptr<WorkItem> item = mQueue->dequeueWork();
        // An item popped once shutdown has begun is released without being run.
        if (!item || mQueue->isShutdown()) return;
        item->run();
        Thread::yield();
    }
}

WorkQueue::WorkQueue(int threadCount, size_t capacity)
    : mThreadCount(threadCount > 0 ? threadCount : 1), mCapacity(capacity) {}

WorkQueue::~WorkQueue() {
    if (mThreads) {
        veskLog("Workqueue went out of scope without calling shutdown!");
        shutdown();
    }
}

bool WorkQueue::start() {
    if (mThreads || mShutdown.load()) return false;
    mThreads.reset(new std::unique_ptr<WorkQueueThread>[mThreadCount]);
    bool started = true;
    for (int i = 0; i < mThreadCount; ++i) {
        mThreads[i].reset(new WorkQueueThread(this));
        if (!mThreads[i]->start()) started = false;
    }
    return started;
}

bool WorkQueue::queueWork(const std::shared_ptr<WorkItem>& item) {
    return push(item, true);
}

void WorkQueue::queueWorkUnbounded(const std::shared_ptr<WorkItem>& item) {
    push(item, false);
}

bool WorkQueue::push(const std::shared_ptr<WorkItem>& item, bool counted) {
    {
        Autolock hold(mLock);
        if (counted && mCapacity != 0 && mCounted >= mCapacity) return false;
        mQueue.push_back({item, counted});
        if (counted) ++mCounted;
    }
    mQueued.post();
    return true;
}

std::shared_ptr<WorkItem> WorkQueue::dequeueWork() {
    mQueued.wait();
    Autolock hold(mLock);
    if (mQueue.empty()) return nullptr;
    Entry entry = std::move(mQueue.front());
    mQueue.pop_front();
    if (entry.counted) --mCounted;
    return std::move(entry.item);
}

void WorkQueue::shutdown() {
    if (!mThreads) return;
    mShutdown.store(true);
    mQueued.post(static_cast<unsigned int>(mThreadCount));
    for (int i = 0; i < mThreadCount; ++i) mThreads[i]->join();
    mThreads.reset();
    // Dropped items release their buffers now rather than with the queue.
    Autolock hold(mLock);
    mQueue.clear();
    mCounted = 0;
}

void WorkQueue::setName(const char* prefix) {
    if (!mThreads) return;
    for (int i = 0; i < mThreadCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "%s-%d", prefix != nullptr ? prefix : "", i);
        mThreads[i]->setName(name);
    }
}

}  // namespace libmiravo

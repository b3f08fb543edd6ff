/*
 * Runs posted tasks one at a time on a worker thread. Post appends to a list and indexes tasks
 * that have an id, Loop takes them from the front, and Cancel uses the index to remove them. One
 * lock guards this state but is released while a task runs, so a task may itself call Post, Cancel
 * or Stop.
 */
#include "ControlExecutor.h"

namespace VeskUtil {

ControlExecutor::ControlExecutor() : mCurrentId(0), mRunning(true) {
    // Holds the new worker at the start of Loop until mWorkerId is set, so OnWorker is right from
    // the first task on.
    std::lock_guard<std::mutex> hold(mLock);
    mWorker = std::thread(&ControlExecutor::Loop, this);
    mWorkerId = mWorker.get_id();
}

ControlExecutor::~ControlExecutor() { Stop(); }

bool ControlExecutor::OnWorker() const { return std::this_thread::get_id() == mWorkerId; }

void ControlExecutor::Post(std::function<void()> task, unsigned int id) {
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (!mRunning) return;
        mTasks.emplace_back(std::move(task), id);
        if (id != 0) mTaskIndex.emplace(id, std::prev(mTasks.end()));
    }
    mWakeUp.notify_all();
}

void ControlExecutor::Cancel(unsigned int id) {
    std::unique_lock<std::mutex> hold(mLock);
    if (!mRunning || id == 0) return;
    auto range = mTaskIndex.equal_range(id);
    // Erasing a list element leaves the other stored iterators valid.
    for (auto it = range.first; it != range.second; ++it) mTasks.erase(it->second);
    mTaskIndex.erase(range.first, range.second);
    // A task cannot wait for itself.
    if (OnWorker()) return;
    // Loop pops a task and sets mCurrentId under one hold of the lock, so a task is seen here as
    // either queued or running.
    mWakeUp.wait(hold, [this, id] { return mCurrentId != id; });
}

void ControlExecutor::Stop() {
    bool onWorker;
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (mRunning) {
            mTasks.clear();
            mTaskIndex.clear();
            mCurrentId = 0;
            mRunning = false;
        }
        onWorker = OnWorker();
    }
    mWakeUp.notify_all();
    if (onWorker) return;  // The worker ends after the current task; joined later.
    // mLock must be free during the join, since the worker needs it to see mRunning and return. A
    // second caller waits here, then finds nothing to join.
    std::lock_guard<std::mutex> joinHold(mJoinLock);
    if (mWorker.joinable()) mWorker.join();
}

void ControlExecutor::Loop() {
    std::unique_lock<std::mutex> hold(mLock);
    for (;;) {
        if (!mRunning) return;
        if (mTasks.empty()) {
            mWakeUp.wait(hold);
            continue;
        }
        Task& front = mTasks.front();
        std::function<void()> task = std::move(front.first);
        const unsigned int id = front.second;
        if (id != 0) {
            auto range = mTaskIndex.equal_range(id);
            for (auto it = range.first; it != range.second; ++it) {
                // Tasks may share an id, so the entry is matched by position. With ids 5, 7, 5
                // queued, starting the first leaves the index entry of the last.
                if (it->second == mTasks.begin()) {
                    mTaskIndex.erase(it);
                    break;
                }
            }
        }
        // Comes after the index cleanup, which still needs the front iterator.
        mTasks.pop_front();
        mCurrentId = id;
        hold.unlock();
        if (task) task();
        task = nullptr;  // Release what the task captured before taking the lock.
        hold.lock();
        mCurrentId = 0;
        hold.unlock();
        mWakeUp.notify_all();
        hold.lock();
    }
}

}  // namespace VeskUtil

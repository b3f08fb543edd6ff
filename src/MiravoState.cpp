#include "MiravoState.h"

#include <utility>

#include "VeskLog.h"

namespace libmiravo {

const char* stateName(State state) {
    switch (state) {
        case State::Disconnect:
            return "Disconnect";
        case State::Connecting:
            return "Connecting";
        case State::Connected:
            return "Connected";
    }
    return "?";
}

bool stateMoveAllowed(State from, State to, bool stopping) {
    switch (to) {
        case State::Disconnect:
            return from == State::Connecting || from == State::Connected;
        case State::Connecting:
            return from == State::Disconnect;
        case State::Connected:
            // A first video frame that arrives during a shutdown must not bring the state back up.
            return from == State::Connecting && !stopping;
    }
    return false;
}

OrderedNotifier::OrderedNotifier() {
    setName("mv-notify");
}

OrderedNotifier::~OrderedNotifier() {
    stop();
}

void OrderedNotifier::post(std::function<void()> task) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mQuit) {
        veskLog("notifier stopped, task dropped");
        return;
    }
    mTasks.push_back(std::move(task));
    mChanged.notify_all();
    // The thread runs from the first post until stop(); starting it under the lock keeps two
    // first posts from racing.
    if (!mStarted) mStarted = start();
}

void OrderedNotifier::drain() {
    std::unique_lock<std::mutex> hold(mLock);
    // The running task has already left mTasks, so an empty queue alone does not mean it is done.
    mChanged.wait(hold, [this] { return mTasks.empty() && !mBusy; });
}

void OrderedNotifier::stop() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mQuit = true;
        mChanged.notify_all();
    }
    join();
}

bool OrderedNotifier::stopWithin(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock<std::mutex> hold(mLock);
        mQuit = true;
        mChanged.notify_all();
        if (isCurrentThread()) return true;
        if (!mChanged.wait_until(hold, deadline, [this] { return mTasks.empty() && !mBusy; })) {
            return false;
        }
    }
    join();
    return true;
}

void OrderedNotifier::run() {
    std::unique_lock<std::mutex> hold(mLock);
    for (;;) {
        mChanged.wait(hold, [this] { return mQuit || !mTasks.empty(); });
        if (mTasks.empty()) break;  // Quit with nothing left.
        std::function<void()> task = std::move(mTasks.front());
        mTasks.pop_front();
        mBusy = true;
        // Run without the lock, so that a task can itself call post().
        hold.unlock();
        task();
        hold.lock();
        mBusy = false;
        mChanged.notify_all();
    }
}

}  // namespace libmiravo

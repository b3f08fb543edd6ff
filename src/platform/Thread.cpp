/*
 * Runs a subclass's run() on a system thread that can be started again after it returns. mRunning
 * and mId are atomics that body() updates without the lock, while mLock covers the thread object
 * and its name. join() keeps mLock while it waits, so start() and setName() from other threads
 * block until that run is over.
 */
#include "Thread.h"

#include <pthread.h>

#include <cstdlib>
#include <system_error>

#include "VeskLog.h"

namespace libmiravo {

namespace {

void applyName(std::thread& thread, const std::string& name) {
    if (name.empty() || !thread.joinable()) return;
    // Linux takes at most 16 bytes with the terminator and refuses longer names, hence the cut to
    // 15.
    pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

Thread::Thread() : mRunning(false), mId(std::thread::id()) {}

Thread::~Thread() {
    if (isCurrentThread()) {
        // run() would go on inside a destroyed object.
        veskLog("thread destroyed from its own run");
        std::abort();
    }
    join();
}

bool Thread::start() {
    // Tested before locking: another thread may hold mLock in join(), waiting for this very run.
    if (isCurrentThread()) return false;
    std::lock_guard<std::mutex> hold(mLock);
    if (mRunning.load()) return false;
    if (mThread.joinable()) mThread.join();  // The last run has returned; reap it.
    // Set before the thread exists; otherwise a run that returns quickly could have its false
    // overwritten with true.
    mRunning.store(true);
    try {
        mThread = std::thread(&Thread::body, this);
    } catch (const std::system_error& e) {
        mRunning.store(false);
        veskLog("thread start failed: %s", e.what());
        return false;
    }
    applyName(mThread, mName);
    return true;
}

void Thread::join() {
    if (isCurrentThread()) return;
    std::lock_guard<std::mutex> hold(mLock);
    if (mThread.joinable()) mThread.join();
}

void Thread::setName(const char* name) {
    std::lock_guard<std::mutex> hold(mLock);
    mName = name != nullptr ? name : "";
    if (mRunning.load()) applyName(mThread, mName);
}

bool Thread::isCurrentThread() const {
    return mId.load() == std::this_thread::get_id();
}

void Thread::yield() {
    std::this_thread::yield();
}

void Thread::body() {
    mId.store(std::this_thread::get_id());
    run();
    mId.store(std::thread::id());
    mRunning.store(false);
}

}  // namespace libmiravo

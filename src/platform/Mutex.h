#pragma once

#include <mutex>

namespace libmiravo {

// Plain non-recursive mutex.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }
    bool tryLock() { return mMutex.try_lock(); }

private:
    std::mutex mMutex;  // The lock itself.
};

// Holds a Mutex for the scope it lives in.
class Autolock {
public:
    explicit Autolock(Mutex& mutex) : mMutex(mutex) { mMutex.lock(); }
    ~Autolock() { mMutex.unlock(); }

    Autolock(const Autolock&) = delete;
    Autolock& operator=(const Autolock&) = delete;

private:
    Mutex& mMutex;  // Not owned; locked from construction to destruction.
};

}  // namespace libmiravo

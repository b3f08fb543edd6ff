#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace libmiravo {

// A thread whose body is the subclass's run(). One run at a time: start() while a run is in
// progress starts nothing; once run() has returned the object may be started again.
// A subclass joins in its own destructor (its members must outlive run()); the base
// destructor joins as well, as a last resort.
class Thread {
public:
    Thread();
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts run() on a new thread; false while a run is in progress (also when called from
    // run() itself) or when the system refuses a thread.
    bool start();
    // Waits until the current run has returned; returns at once when none runs or when called
    // from run() itself.
    void join();
    // True from a successful start() until run() has returned.
    bool isRunning() const { return mRunning.load(); }
    // Name of the system thread (at most 15 characters are kept), from the next start on and
    // at once when running.
    void setName(const char* name);
    // True when called from this object's running thread.
    bool isCurrentThread() const;

    // Lets other threads run.
    static void yield();

protected:
    virtual void run() = 0;

private:
    void body();

    std::atomic<bool> mRunning;        // From start to the return of run().
    std::atomic<std::thread::id> mId;  // Id of the running thread; empty when none.
    std::mutex mLock;                  // Serialises start and join; guards mThread, mName.
    std::thread mThread;               // Guarded by mLock. The current or last run.
    std::string mName;                 // Guarded by mLock. System thread name.
};

}  // namespace libmiravo

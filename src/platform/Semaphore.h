#pragma once

#include <condition_variable>
#include <mutex>

namespace libmiravo {

// Counting semaphore. Any thread may post; waiters take one count each.
class Semaphore {
public:
    explicit Semaphore(unsigned int initialCount = 0);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds `count` counts and wakes that many waiters.
    void post(unsigned int count = 1);
    // Takes one count, waiting for it as long as needed.
    void wait();
    // Takes one count, waiting at most `timeoutMs`; false when none came.
    bool waitFor(unsigned int timeoutMs);

private:
    std::mutex mLock;                 // Guards mCount.
    std::condition_variable mPosted;  // Signalled by post.
    unsigned long long mCount;        // Guarded by mLock. Counts not yet taken.
};

// The semaphore a producer fills with credits (an initial count, then one post per credit
// returned) and a consumer drains one credit per item; same operations as Semaphore.
class SemCondition : public Semaphore {
public:
    explicit SemCondition(unsigned int initialCount = 0) : Semaphore(initialCount) {}
};

}  // namespace libmiravo

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "WorkQueue.h"

using libmiravo::WorkItem;
using libmiravo::WorkQueue;

namespace {

// Appends its number to a shared list; the one with a gate waits for it first.
class NumberedItem : public WorkItem {
public:
    NumberedItem(int number, std::vector<int>* ran, std::mutex* lock,
                 std::shared_future<void> gate = std::shared_future<void>(),
                 std::promise<void>* entered = nullptr)
        : mNumber(number), mRan(ran), mLock(lock), mGate(gate), mEntered(entered) {}

    void run() override {
        // A promise can be set only once, so an item with this signal must not run twice.
        if (mEntered != nullptr) mEntered->set_value();
        // A default-constructed future has no state to wait on, so it is skipped. The wait comes
        // before the lock, which leaves the list free while the item is held.
        if (mGate.valid()) mGate.wait();
        std::lock_guard<std::mutex> hold(*mLock);
        mRan->push_back(mNumber);
    }

private:
    const int mNumber;
    std::vector<int>* const mRan;
    std::mutex* const mLock;
    std::shared_future<void> mGate;
    std::promise<void>* const mEntered;
};

TEST(WorkQueueTest, RunsItemsInOrderAndShutdownDropsWhatIsStillQueued) {
    WorkQueue queue;
    std::vector<int> ran;
    std::mutex lock;
    std::promise<void> gate;
    std::promise<void> entered;
    ASSERT_TRUE(queue.start());
    EXPECT_FALSE(queue.start());  // Once only.

    for (int i = 1; i <= 3; ++i) queue.queueWork(std::make_shared<NumberedItem>(i, &ran, &lock));
    queue.queueWork(
        std::make_shared<NumberedItem>(4, &ran, &lock, gate.get_future().share(), &entered));
    auto dropped = std::make_shared<NumberedItem>(5, &ran, &lock);
    std::weak_ptr<WorkItem> droppedRef = dropped;
    queue.queueWork(dropped);
    // From here the queue holds the only strong reference, so the weak one shows when the item is
    // released.
    dropped.reset();

    entered.get_future().wait();  // Item 4 runs, item 5 waits behind it.
    // shutdown() blocks until item 4 ends, so it needs a thread of its own. The gate opens only
    // once isShutdown() is true; earlier, the worker could finish item 4 and go on to item 5.
    std::thread stopper([&] { queue.shutdown(); });
    while (!queue.isShutdown()) std::this_thread::yield();
    gate.set_value();
    stopper.join();

    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), ran);
    EXPECT_TRUE(droppedRef.expired());  // Released by the shutdown, never run.
    queue.shutdown();                   // Nothing left to join.
}

// A started queue of one worker and `capacity` places whose worker runs item 1 and waits in
// it until release(): item 1 no longer counts, and what is queued meanwhile waits.
struct HeldWorkQueue {
    explicit HeldWorkQueue(size_t capacity) : queue(1, capacity) {}

    // False when the queue did not start or refused item 1.
    bool hold() {
        if (!queue.start()) return false;
        if (!queue.queueWork(std::make_shared<NumberedItem>(1, &ran, &lock,
                                                            gate.get_future().share(), &entered))) {
            return false;
        }
        entered.get_future().wait();
        return true;
    }
    void release() { gate.set_value(); }

    std::shared_ptr<NumberedItem> item(int number) {
        return std::make_shared<NumberedItem>(number, &ran, &lock);
    }
    // An item that tells `started` once it runs.
    std::shared_ptr<NumberedItem> signallingItem(int number, std::promise<void>* started) {
        return std::make_shared<NumberedItem>(number, &ran, &lock, std::shared_future<void>(),
                                              started);
    }

    WorkQueue queue;
    std::vector<int> ran;
    std::mutex lock;
    std::promise<void> gate;
    std::promise<void> entered;
};

TEST(WorkQueueTest, ABoundedQueueRefusesItemsBeyondItsCapacityUntilItDrains) {
    HeldWorkQueue held(2);
    ASSERT_TRUE(held.hold());
    EXPECT_TRUE(held.queue.queueWork(held.item(2)));
    EXPECT_TRUE(held.queue.queueWork(held.item(3)));
    auto refused = held.item(4);
    EXPECT_FALSE(held.queue.queueWork(refused));
    EXPECT_EQ(1, refused.use_count());  // Not kept.
    held.release();

    std::promise<void> lastEntered;
    // Room again once the worker has taken items.
    while (!held.queue.queueWork(held.signallingItem(5, &lastEntered))) {
        std::this_thread::yield();
    }
    lastEntered.get_future().wait();
    held.queue.shutdown();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 5}), held.ran);
}

TEST(WorkQueueTest, UnboundedItemsGoPastTheCapacityAndTakeNoRoom) {
    HeldWorkQueue held(1);
    ASSERT_TRUE(held.hold());
    held.queue.queueWorkUnbounded(held.item(2));
    EXPECT_TRUE(held.queue.queueWork(held.item(3)));
    EXPECT_FALSE(held.queue.queueWork(held.item(4)));
    held.queue.queueWorkUnbounded(held.item(5));
    std::promise<void> lastEntered;
    held.queue.queueWorkUnbounded(held.signallingItem(6, &lastEntered));
    held.release();
    lastEntered.get_future().wait();
    held.queue.shutdown();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 5, 6}), held.ran);
}

TEST(WorkQueueTest, DestroyedWithoutShutdownWarnsAndStillJoins) {
    LogCapture log;
    {
        WorkQueue queue(2);
        ASSERT_TRUE(queue.start());
    }
    EXPECT_EQ(1u, log.count("Workqueue went out of scope without calling shutdown!"));
    {
        // A queue that was not started can be shut down and adds no warning.
        WorkQueue never;
        never.shutdown();
    }
    EXPECT_EQ(1u, log.count("Workqueue went out of scope"));
}

}  // namespace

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
        if (mEntered != nullptr) mEntered->set_value();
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
    dropped.reset();

    entered.get_future().wait();  // Item 4 runs, item 5 waits behind it.
    std::thread stopper([&] { queue.shutdown(); });
    while (!queue.isShutdown()) std::this_thread::yield();
    gate.set_value();
    stopper.join();

    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), ran);
    EXPECT_TRUE(droppedRef.expired());  // Released by the shutdown, never run.
    queue.shutdown();                   // Nothing left to join.
}

TEST(WorkQueueTest, ABoundedQueueRefusesItemsBeyondItsCapacityUntilItDrains) {
    WorkQueue queue(1, 2);
    std::vector<int> ran;
    std::mutex lock;
    std::promise<void> gate;
    std::promise<void> entered;
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(queue.queueWork(
        std::make_shared<NumberedItem>(1, &ran, &lock, gate.get_future().share(), &entered)));
    entered.get_future().wait();  // Item 1 runs: it no longer counts.
    EXPECT_TRUE(queue.queueWork(std::make_shared<NumberedItem>(2, &ran, &lock)));
    EXPECT_TRUE(queue.queueWork(std::make_shared<NumberedItem>(3, &ran, &lock)));
    auto refused = std::make_shared<NumberedItem>(4, &ran, &lock);
    EXPECT_FALSE(queue.queueWork(refused));
    EXPECT_EQ(1, refused.use_count());  // Not kept.
    gate.set_value();

    std::promise<void> open;
    open.set_value();
    const std::shared_future<void> noWait = open.get_future().share();
    std::promise<void> lastEntered;
    // Room again once the worker has taken items.
    while (!queue.queueWork(std::make_shared<NumberedItem>(5, &ran, &lock, noWait, &lastEntered))) {
        std::this_thread::yield();
    }
    lastEntered.get_future().wait();
    queue.shutdown();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 5}), ran);
}

TEST(WorkQueueTest, UnboundedItemsGoPastTheCapacityAndTakeNoRoom) {
    WorkQueue queue(1, 1);
    std::vector<int> ran;
    std::mutex lock;
    std::promise<void> gate;
    std::promise<void> entered;
    ASSERT_TRUE(queue.start());
    ASSERT_TRUE(queue.queueWork(
        std::make_shared<NumberedItem>(1, &ran, &lock, gate.get_future().share(), &entered)));
    entered.get_future().wait();
    queue.queueWorkUnbounded(std::make_shared<NumberedItem>(2, &ran, &lock));
    EXPECT_TRUE(queue.queueWork(std::make_shared<NumberedItem>(3, &ran, &lock)));
    EXPECT_FALSE(queue.queueWork(std::make_shared<NumberedItem>(4, &ran, &lock)));
    queue.queueWorkUnbounded(std::make_shared<NumberedItem>(5, &ran, &lock));
    std::promise<void> open;
    open.set_value();
    std::promise<void> lastEntered;
    queue.queueWorkUnbounded(
        std::make_shared<NumberedItem>(6, &ran, &lock, open.get_future().share(), &lastEntered));
    gate.set_value();
    lastEntered.get_future().wait();
    queue.shutdown();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 5, 6}), ran);
}

TEST(WorkQueueTest, DestroyedWithoutShutdownWarnsAndStillJoins) {
    LogCapture log;
    {
        WorkQueue queue(2);
        ASSERT_TRUE(queue.start());
    }
    EXPECT_EQ(1u, log.count("Workqueue went out of scope without calling shutdown!"));
    {
        WorkQueue never;
        never.shutdown();
    }
    EXPECT_EQ(1u, log.count("Workqueue went out of scope"));
}

}  // namespace

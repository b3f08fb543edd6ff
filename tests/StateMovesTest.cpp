/*
 * Checks which state changes are allowed and how OrderedNotifier treats the tasks posted to it.
 * The first test walks a table of moves through stateMoveAllowed(). The other two post lambdas
 * that record into local variables, then call drain() or stop() before looking at the results,
 * because the tasks run on another thread.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MiravoState.h"

using namespace libmiravo;

namespace {

TEST(StateMovesTest, AllowedMoves) {
    struct Case {
        State from, to;
        bool stopping;
        bool allowed;
    };
    const Case cases[] = {
        {State::Disconnect, State::Connecting, false, true},
        {State::Disconnect, State::Connecting, true, true},
        {State::Disconnect, State::Connected, false, false},
        {State::Connecting, State::Connected, false, true},
        {State::Connecting, State::Connected, true, false},  // Not while stopping.
        {State::Connecting, State::Disconnect, false, true},
        {State::Connecting, State::Disconnect, true, true},
        {State::Connected, State::Disconnect, false, true},
        {State::Connected, State::Connecting, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(stateName(c.from)) + " -> " + stateName(c.to));
        EXPECT_EQ(stateMoveAllowed(c.from, c.to, c.stopping), c.allowed);
    }
    EXPECT_STREQ(stateName(static_cast<State>(7)), "?");
}

TEST(StateMovesTest, NotifierRunsTasksOnceInPostingOrderOnItsOwnThread) {
    std::mutex lock;
    std::vector<int> ran;
    std::thread::id runner;
    {
        // Declared after the variables its tasks capture by reference, and scoped so that it is
        // gone before ran is read without the lock below.
        OrderedNotifier notifier;
        for (int i = 0; i < 200; ++i) {
            notifier.post([&, i] {
                std::lock_guard<std::mutex> hold(lock);
                ran.push_back(i);
                runner = std::this_thread::get_id();
                // A task may post; that task runs after everything posted before it.
                if (i == 0) notifier.post([&] { ran.push_back(1000); });
            });
        }
        notifier.drain();
        std::lock_guard<std::mutex> hold(lock);
        // 200 loop posts plus the nested 1000 make 201, so drain() also has to wait for a task
        // posted by a task.
        ASSERT_EQ(ran.size(), 201u);
        EXPECT_NE(runner, std::this_thread::get_id());
    }
    // The main thread's tasks in their order; the task's own post somewhere after the first.
    std::vector<int> posted;
    size_t nested = 0;
    for (size_t i = 0; i < ran.size(); ++i) {
        if (ran[i] == 1000) {
            nested = i;
        } else {
            posted.push_back(ran[i]);
        }
    }
    for (int i = 0; i < 200; ++i) EXPECT_EQ(posted[static_cast<size_t>(i)], i);
    // Task 0 records itself before it posts, so 1000 can sit at index 1 at the earliest.
    EXPECT_GT(nested, 0u);
}

TEST(StateMovesTest, NotifierStopRunsWhatIsQueuedAndDropsLaterPosts) {
    LogCapture log;
    int count = 0;
    OrderedNotifier notifier;
    for (int i = 0; i < 5; ++i) notifier.post([&] { ++count; });
    notifier.stop();
    // count is a plain int, so this read relies on stop() returning only after the five tasks have
    // run.
    EXPECT_EQ(count, 5);
    notifier.post([&] { ++count; });
    EXPECT_EQ(count, 5);
    EXPECT_TRUE(log.contains("notifier stopped, task dropped"));
}

}  // namespace

/*
 * Tests the platform helpers against real threads, sockets, folders and network interfaces. Thread
 * and timer tests use probe classes that count calls and can block or act from inside a run or
 * callback, so that a chosen overlap is forced with gates, semaphores and flags. Short sleeps
 * serve to show that nothing more happens, while long limits on the waits leave room for slow
 * machines. The remaining tests call a helper and compare its result, often with the lines a log
 * capture collected.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FileUtil.h"
#include "Gate.h"
#include "LocalSocket.h"
#include "LogCapture.h"
#include "ManualTimerDriver.h"
#include "Mutex.h"
#include "NetInterface.h"
#include "Semaphore.h"
#include "TempDir.h"
#include "Thread.h"
#include "Timer.h"

namespace {

using namespace libmiravo;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // Generous: threads under qemu and sanitizers.

// Counts runs and the most runs seen at once; each run waits at its gate when one is set.
class CountingThread : public Thread {
public:
    // The join has to be here and not be left to the base class: run() is virtual and uses the
    // members below, which are gone by the time the base destructor runs.
    ~CountingThread() override { join(); }

    std::atomic<int> runs{0};
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    // Starts as true so that a false seen later must have been stored by run().
    std::atomic<bool> startFromRun{true};  // What start() from run returned.
    // May stay null, and then runs do not wait.
    Gate* gate = nullptr;
    Semaphore entered;

protected:
    void run() override {
        int now = ++inside;
        int most = mostInside.load();
        // Raises the maximum without a lock. A failed exchange reloads most, so the loop ends once
        // this run's value is stored or another run has stored one at least as high.
        while (now > most && !mostInside.compare_exchange_weak(most, now)) {
        }
        ++runs;
        startFromRun = start();
        join();  // From run itself: returns at once.
        // Posted before the gate, so a test that has taken this count knows a run is inside and
        // held there.
        entered.post();
        if (gate != nullptr) gate->wait();
        --inside;
    }
};

TEST(ThreadTest, RunsOnceAtATimeAndStartsAgainAfterItsRunEnded) {
    CountingThread thread;
    Gate gate;
    thread.gate = &gate;
    EXPECT_FALSE(thread.isRunning());
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(thread.entered.waitFor(20000));
    EXPECT_TRUE(thread.isRunning());
    EXPECT_FALSE(thread.start());       // Still running: nothing started.
    EXPECT_FALSE(thread.startFromRun);  // Nor from its own run.
    // Stays open from here on, so the second run passes it without waiting.
    gate.open();
    thread.join();
    EXPECT_FALSE(thread.isRunning());
    ASSERT_TRUE(thread.start());  // Started again after the run ended.
    thread.join();
    // Two of the starts above returned true, and the refused ones must not have caused a run.
    EXPECT_EQ(2, thread.runs.load());
    EXPECT_EQ(1, thread.mostInside.load());
}

TEST(ThreadTest, ConcurrentStartsNeverRunTwiceAtOnce) {
    CountingThread thread;
    std::atomic<int> started{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < 8; ++i) {
        starters.emplace_back([&] {
            for (int j = 0; j < 50; ++j) {
                if (thread.start()) ++started;
                // Joins at 0, 7, ... 49, so eight times per thread, which mixes waiting for the
                // end of a run with starts from the other threads.
                if (j % 7 == 0) thread.join();
            }
        });
    }
    for (std::thread& t : starters) t.join();
    // Waits for the last run, or its count could still be missing from the comparison below.
    thread.join();
    // Each start that returned true must give exactly one run, and a refused one none. How many of
    // the 400 attempts succeed depends on timing, so just a lower bound is checked.
    EXPECT_EQ(started.load(), thread.runs.load());
    EXPECT_GE(started.load(), 1);
    EXPECT_EQ(1, thread.mostInside.load());
}

TEST(SemaphoreTest, CountsPostsAndWakesWaiters) {
    // Starts with two counts, so two waits succeed at once and the third finds nothing, with or
    // without a timeout.
    SemCondition credits(2);
    EXPECT_TRUE(credits.waitFor(0));
    EXPECT_TRUE(credits.waitFor(0));
    EXPECT_FALSE(credits.waitFor(0));
    EXPECT_FALSE(credits.waitFor(10));

    Semaphore items;
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            items.wait();
            ++taken;
        });
    }
    // Counts stay until they are taken, so it does not matter whether the three threads are
    // already waiting.
    items.post(3);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(3, taken.load());
    EXPECT_FALSE(items.waitFor(0));  // Every count was taken.
}

TEST(MutexTest, AutolockHoldsForItsScope) {
    Mutex mutex;
    {
        Autolock hold(mutex);
        // Refused even though this same thread holds the lock, so the mutex cannot be taken twice.
        EXPECT_FALSE(mutex.tryLock());
    }
    // A successful try takes the lock, hence the unlock after it.
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

// Records expiries; optional behaviour inside the callback.
class TimerProbe : public ITimerCallback {
public:
    // Runs on the timer's worker, or on the caller of fire() for hand-driven timers. The id is
    // recorded before inCallback runs, so the callback already sees itself in count(). The lock is
    // released in between because callbacks call count(), which takes it again and would deadlock.
    void onTimer(unsigned int id) override {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mIds.push_back(id);
            mInside = true;
        }
        mChanged.notify_all();
        if (inCallback) inCallback();
        {
            std::lock_guard<std::mutex> hold(mLock);
            mInside = false;
        }
        mChanged.notify_all();
    }
    size_t count() const {
        std::lock_guard<std::mutex> hold(mLock);
        return mIds.size();
    }
    bool inside() const {
        std::lock_guard<std::mutex> hold(mLock);
        return mInside;
    }
    // Returns once at least n expiries have begun, not finished, or false after kPatience.
    bool waitForCount(size_t n) const {
        std::unique_lock<std::mutex> hold(mLock);
        return mChanged.wait_for(hold, kPatience, [&] { return mIds.size() >= n; });
    }
    std::vector<unsigned int> ids() const {
        std::lock_guard<std::mutex> hold(mLock);
        return mIds;
    }

    // Read without the lock, so changing it while the timer runs would race with the worker.
    std::function<void()> inCallback;  // Set before the timer starts.

private:
    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    std::vector<unsigned int> mIds;
    bool mInside = false;
};

TEST(TimerTest, RepeatingTimerExpiresUntilStoppedFromItsOwnCallback) {
    TimerProbe probe;
    Timer timer(7, 5, &probe);
    probe.inCallback = [&] {
        // The count includes the expiry in progress, so the stop comes during the third.
        if (probe.count() == 3) timer.stop();
    };
    ASSERT_TRUE(timer.start());
    ASSERT_TRUE(probe.waitForCount(3));
    // The stop came from the third callback: the worker parks, the timer is no longer running.
    std::this_thread::sleep_for(30ms);
    // Six periods of 5 ms have passed without a fourth expiry.
    EXPECT_EQ(3u, probe.count());
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ((std::vector<unsigned int>{7, 7, 7}), probe.ids());
    // Started again on the same thread.
    probe.inCallback = nullptr;
    // The argument replaces the period of 5 ms given to the constructor.
    ASSERT_TRUE(timer.start(1));
    EXPECT_EQ(1u, timer.periodMs());
    ASSERT_TRUE(probe.waitForCount(5));
    timer.stop();
}

TEST(TimerTest, OneShotExpiresOnceAndCanBeRearmedFromItsCallback) {
    TimerProbe probe;
    Timer timer(9, 1, &probe, Timer::kOneShot);
    int rearms = 0;
    probe.inCallback = [&] {
        EXPECT_FALSE(timer.isRunning());  // A one-shot stops before its expiry runs.
        // Rearms in the first and second callbacks and not in the third, so there are three
        // expiries in all.
        if (rearms++ < 2) {
            EXPECT_TRUE(timer.start());
        }
    };
    ASSERT_TRUE(timer.start());
    ASSERT_TRUE(probe.waitForCount(3));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(3u, probe.count());
}

TEST(TimerTest, StopFromAnotherThreadWaitsForTheCallbackAndWinsOverItsRestart) {
    TimerProbe probe;
    Timer timer(11, 1, &probe);
    Gate release;
    // Starts as true so that the false checked below can come only from the refused start().
    std::atomic<bool> restartResult{true};
    probe.inCallback = [&] {
        // Wait until the stopper has begun (the timer reads as stopped), then try a restart.
        for (int i = 0; i < 20000 && timer.isRunning(); ++i) std::this_thread::sleep_for(1ms);
        // The stopper is already waiting for this callback, so the restart must be refused;
        // otherwise the timer would run on after stop() returned.
        restartResult = timer.start();
        // Keeps the callback in progress until the test has seen that stop() is still waiting.
        release.wait();
    };
    ASSERT_TRUE(timer.start());
    ASSERT_TRUE(probe.waitForCount(1));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        timer.stop();
        stopped = true;
    });
    while (timer.isRunning()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    // The sleep gives a stop() that does not wait the time to return and set the flag.
    EXPECT_FALSE(stopped.load());  // Waits for the callback in progress.
    release.open();
    stopper.join();
    EXPECT_FALSE(probe.inside());
    EXPECT_FALSE(restartResult.load());
    EXPECT_FALSE(timer.isRunning());
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(1u, probe.count());
}

// Linux lists one numbered folder per thread of the process here; names that start with a dot are
// skipped. Gives 0 if the folder cannot be opened.
int processThreads() {
    DIR* dir = ::opendir("/proc/self/task");
    int n = 0;
    while (dirent* e = dir != nullptr ? ::readdir(dir) : nullptr) n += e->d_name[0] != '.';
    if (dir != nullptr) ::closedir(dir);
    return n;
}

TEST(TimerTest, EndThreadEndsTheWorkerAndALaterStartMakesANewOne) {
    TimerProbe probe;
    Timer timer(13, 1, &probe);
    ASSERT_TRUE(timer.start());
    ASSERT_TRUE(probe.waitForCount(1));
    // Counted once the worker runs (a sanitizer may add a thread of its own at the first start).
    const int running = processThreads();
    timer.endThread();
    EXPECT_FALSE(timer.isRunning());
    // Joined, not parked (under qemu a joined thread is listed a moment longer).
    for (int i = 0; i < 200 && processThreads() >= running; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(processThreads(), running - 1);
    // Read after the worker has ended, so the number can no longer change by itself.
    const size_t fired = probe.count();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.count(), fired);
    timer.endThread();  // Again: nothing.

    // From its own callback it only stops; the destructor ends the thread.
    probe.inCallback = [&] { timer.endThread(); };
    ASSERT_TRUE(timer.start());
    ASSERT_TRUE(probe.waitForCount(fired + 1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.count(), fired + 1);
    EXPECT_FALSE(timer.isRunning());
    // The thread count is back at its earlier value: the worker made by the new start is still
    // there, since a thread cannot join itself from its own callback.
    EXPECT_EQ(processThreads(), running);
}

TEST(TimerTest, HandDrivenTimersExpireOnlyWhenFiredAndRunning) {
    // Created before the timers, so it also outlives them.
    ManualTimerDriver driver;
    TimerProbe probe;
    Timer repeating(21, 1, &probe);
    Timer once(22, 1, &probe, Timer::kOneShot);
    // The result is the number of timers that expired, so 0 means none with this id was running.
    EXPECT_EQ(0, driver.fire(21));  // Not started.
    ASSERT_TRUE(repeating.start());
    ASSERT_TRUE(once.start());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0u, probe.count());  // No thread of their own.
    EXPECT_EQ(1, driver.fire(21));
    EXPECT_EQ(1, driver.fire(21));
    EXPECT_EQ(1, driver.fire(22));
    EXPECT_EQ(0, driver.fire(22));  // One-shot spent.
    EXPECT_FALSE(driver.isRunning(22));
    EXPECT_TRUE(driver.isRunning(21));
    // The expiry that stops the timer still counts as fired; the one after it does not happen.
    probe.inCallback = [&] { repeating.stop(); };  // Stop from its own (fired) callback.
    EXPECT_EQ(1, driver.fire(21));
    EXPECT_EQ(0, driver.fire(21));
    EXPECT_EQ((std::vector<unsigned int>{21, 21, 22, 21}), probe.ids());
    // Not the number of expiries, which is three for this id: there is one timer with the id 21.
    EXPECT_EQ(1, driver.count(21));
}

TEST(LocalSocketTest, AMessageMakesItReadable) {
    LogCapture log;
    int fd = openLocalSocket();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1u, log.traceCount("open local sock = " + std::to_string(fd)));
    pollfd wait{fd, POLLIN, 0};
    // A zero timeout only looks: nothing may be readable before the message is sent.
    EXPECT_EQ(0, poll(&wait, 1, 0));
    EXPECT_EQ(1, sendLocalMsg(fd, "q", 1));
    ASSERT_EQ(1, poll(&wait, 1, 20000));
    char byte = 0;
    EXPECT_EQ(1, recv(fd, &byte, 1, 0));
    EXPECT_EQ('q', byte);
    closeLocalSocket(fd);
    // A descriptor of -1 is accepted by the close, while a send to it reports -1.
    closeLocalSocket(-1);
    EXPECT_EQ(-1, sendLocalMsg(-1, "q", 1));
}

TEST(FileUtilTest, MakesTheFoldersLeadingToAFile) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The doubled slash must not matter, and the last part of the path is taken as the file's
    // name, so no folder is made for it.
    EXPECT_TRUE(mkdirByFilePath(dir.file("a/b//c/user.ini")));
    struct stat info;
    ASSERT_EQ(0, stat(dir.file("a/b/c").c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_FALSE(TempDir::exists(dir.file("a/b/c/user.ini")));
    EXPECT_TRUE(mkdirByFilePath(dir.file("a/b/c/user.ini")));  // Already there.
    // Without a slash there is no folder to make, which counts as success.
    EXPECT_TRUE(mkdirByFilePath("user.ini"));
    ASSERT_TRUE(TempDir::write(dir.file("plain"), "x"));
    EXPECT_FALSE(mkdirByFilePath(dir.file("plain/user.ini")));  // A file is in the way.
}

// An interface list built by hand.
struct FakeInterfaces {
    // Adds one element to each of the parallel vectors, so index i is the same interface in all of
    // them. The address slot of the other family stays unused, and a family of 0 means no address,
    // so the text may be null.
    void add(const char* name, int family, const char* address) {
        entries.emplace_back();
        names.emplace_back(name);
        v4.emplace_back();
        v6.emplace_back();
        Entry& e = entries.back();
        e.family = family;
        if (family == AF_INET) inet_pton(AF_INET, address, &v4.back().sin_addr);
        if (family == AF_INET6) inet_pton(AF_INET6, address, &v6.back().sin6_addr);
        v4.back().sin_family = AF_INET;
        v6.back().sin6_family = AF_INET6;
    }
    // Pointers are set here and not in add(), because a growing vector moves its elements. Another
    // add() can leave the returned list dangling, so add all interfaces first.
    const ifaddrs* list() {
        // Starts from zeroed links, so an entry without a known family keeps a null ifa_addr.
        links.assign(entries.size(), ifaddrs{});
        for (size_t i = 0; i < entries.size(); ++i) {
            links[i].ifa_name = const_cast<char*>(names[i].c_str());
            if (entries[i].family == AF_INET) {
                links[i].ifa_addr = reinterpret_cast<sockaddr*>(&v4[i]);
            } else if (entries[i].family == AF_INET6) {
                links[i].ifa_addr = reinterpret_cast<sockaddr*>(&v6[i]);
            }
            links[i].ifa_next = i + 1 < entries.size() ? &links[i + 1] : nullptr;
        }
        return links.empty() ? nullptr : &links[0];
    }
    struct Entry {
        int family;
    };
    std::vector<Entry> entries;
    std::vector<std::string> names;
    std::vector<sockaddr_in> v4;
    std::vector<sockaddr_in6> v6;
    std::vector<ifaddrs> links;
};

TEST(NetInterfaceTest, TakesTheFirstIpv4AddressOfTheNamedInterface) {
    FakeInterfaces interfaces;
    interfaces.add("eth0", AF_INET, "10.0.0.2");
    interfaces.add("wlan0", 0, nullptr);  // No address.
    interfaces.add("wlan0", AF_INET6, "fe80::1");
    interfaces.add("wlan0", AF_INET, "192.168.50.1");
    interfaces.add("wlan0", AF_INET, "192.168.60.1");
    LogCapture log;
    EXPECT_EQ("192.168.50.1", findInterfaceIpv4(interfaces.list(), "wlan0"));
    EXPECT_EQ(
        (std::vector<std::string>{"wlan0 IP Address fe80::1", "wlan0 IP Address 192.168.50.1"}),
        log.lines());
    EXPECT_EQ((std::vector<std::string>{"ifa_addr is null, find next"}), log.traces());
    // An unknown name and an empty list both give an empty string and not an error.
    EXPECT_EQ("", findInterfaceIpv4(interfaces.list(), "wlan1"));
    EXPECT_EQ("", findInterfaceIpv4(nullptr, "wlan0"));
}

TEST(NetInterfaceTest, HardwareAddressOfLoopbackAndOfAMissingInterface) {
    LogCapture log;
    // The loopback interface has no hardware address of its own, and Linux reports zeros for it.
    EXPECT_EQ("00:00:00:00:00:00", interfaceHardwareAddress("lo"));
    EXPECT_EQ(1u, log.count("local mac:00:00:00:00:00:00"));
    EXPECT_EQ("", interfaceHardwareAddress("vesk-none0"));
    EXPECT_EQ("", interfaceHardwareAddress("a-name-far-too-long-for-an-interface"));
    // The unknown name and the one too long for the kernel's name field fail alike, with one error
    // line each.
    EXPECT_EQ(2u, log.count("ioctl SIOCGIFHWADDR error!\n"));
    // The loopback address is there on any machine.
    EXPECT_EQ(0u, interfaceIpv4Address("lo").rfind("127.", 0)) << interfaceIpv4Address("lo");
}

}  // namespace

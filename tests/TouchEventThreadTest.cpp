/*
 * Checks touch input at two levels. The first feeds event lists straight into a reducer and
 * compares the reports it returns as text. The second runs the reader thread on a FIFO standing in
 * for the device: events are packed into raw input_event bytes, written to the FIFO, and come back
 * through a callback into a mutex-guarded recorder. The test thread waits on that recorder, or
 * polls for the end of a run, before it checks reports and log lines.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TempDir.h"
#include "TouchEventThread.h"

using namespace libmiravo;

namespace {

struct Event {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

const Event kPress{EV_KEY, BTN_TOUCH, 1};
const Event kRelease{EV_KEY, BTN_TOUCH, 0};
Event absX(int32_t v) {
    return {EV_ABS, ABS_MT_POSITION_X, v};
}
Event absY(int32_t v) {
    return {EV_ABS, ABS_MT_POSITION_Y, v};
}

// Action serves directly as the index, so the names must stay in the enum's numeric order: 0 down,
// 1 up, 2 move.
std::string describe(const TouchReport& r) {
    static const char* const kNames[] = {"down", "up", "move"};
    return std::string(kNames[r.action]) + " " + std::to_string(r.x) + "," + std::to_string(r.y);
}

// Each call starts with a new reducer, so no press or coordinate carries over between cases.
// Events for which apply returns false add nothing to the result.
std::vector<std::string> reduce(const std::vector<Event>& events) {
    TouchEventReducer reducer;
    std::vector<std::string> out;
    for (const Event& e : events) {
        TouchReport report;
        if (reducer.apply(e.type, e.code, e.value, &report)) out.push_back(describe(report));
    }
    return out;
}

TEST(TouchEventReducerTest, Sequences) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<std::string> reports;
    };
    // Each axis arrives as its own event, which fixes the expected counts. In the diagonal case
    // 100 alone reports nothing, 200 completes the down, 120 gives a move with the old y
    // (120,200), and 220 gives 120,220. The release repeats the last position.
    const Case cases[] = {
        {"press, x, y, x, release",
         {kPress, absX(100), absY(200), absX(110), kRelease},
         {"down 100,200", "move 110,200", "up 110,200"}},
        {"diagonal move gives two moves",
         {kPress, absX(100), absY(200), absX(120), absY(220), kRelease},
         {"down 100,200", "move 120,200", "move 120,220", "up 120,220"}},
        {"x alone after a press waits for y", {kPress, absX(5)}, {}},
        {"second press changes nothing",
         {kPress, absX(1), absY(2), kPress, absX(3)},
         {"down 1,2", "move 3,2"}},
        {"single-touch codes", {kPress, {EV_ABS, ABS_X, 7}, {EV_ABS, ABS_Y, 8}}, {"down 7,8"}},
        {"changes after the release are up again",
         {kPress, absX(1), absY(2), kRelease, absX(9)},
         {"down 1,2", "up 1,2", "up 9,2"}},
        {"other events ignored",
         {kPress, absX(1), absY(2), {EV_SYN, SYN_REPORT, 0}, {EV_ABS, ABS_PRESSURE, 9}},
         {"down 1,2"}},
        {"a fresh press needs fresh coordinates",
         {kPress, absX(1), absY(2), kRelease, kPress, absX(4), absY(5)},
         {"down 1,2", "up 1,2", "down 4,5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reduce(c.events), c.reports);
    }
}

// Reports from the reader thread.
class Recorder {
public:
    void add(const TouchReport& r) {
        std::lock_guard<std::mutex> hold(mLock);
        mReports.push_back(describe(r));
        mAdded.notify_all();
    }
    // The predicate is checked before sleeping, so reports added before the call count too.
    // Returns false if fewer than count have arrived after 20 seconds.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> hold(mLock);
        return mAdded.wait_for(hold, std::chrono::seconds(20),
                               [&] { return mReports.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can compare it while the reader thread
    // keeps adding.
    std::vector<std::string> reports() {
        std::lock_guard<std::mutex> hold(mLock);
        return mReports;
    }

private:
    std::mutex mLock;
    std::condition_variable mAdded;
    std::vector<std::string> mReports;
};

// Packs events in the platform's own input_event layout, back to back as a device read delivers
// them. The value-initialised struct leaves the timestamp zero.
std::string wire(const std::vector<Event>& events) {
    std::string bytes;
    for (const Event& e : events) {
        input_event raw{};
        raw.type = e.type;
        raw.code = e.code;
        raw.value = e.value;
        bytes.append(reinterpret_cast<const char*>(&raw), sizeof(raw));
    }
    return bytes;
}

// Polls because a run that ends by itself signals nothing to the test. False means it was still
// running after 20 seconds.
bool waitUntilStopped(const TouchEventThread& reader) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reader.isRunning()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class TouchEventThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        mFifo = mDir.file("event1");
        ASSERT_EQ(mkfifo(mFifo.c_str(), 0600), 0);
        // Read-write keeps a writer on the FIFO from the start; the reader never sees an early
        // end of file.
        mWriter = open(mFifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(mWriter, 0);
    }
    void TearDown() override {
        if (mWriter >= 0) close(mWriter);
    }
    // Expects a single write to take everything, which holds for the few small events sent here. A
    // failed assertion leaves only this helper, and the test body goes on.
    void send(const std::string& bytes) {
        ASSERT_EQ(write(mWriter, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    TempDir mDir;
    std::string mFifo;
    // Is -1 when no descriptor is open, which tells TearDown to skip the close.
    int mWriter = -1;
    Recorder mRecorder;
};

TEST_F(TouchEventThreadTest, ReadsDownMoveDiagonalUpAndEndsAtEndOfFile) {
    LogCapture log;
    TouchEventThread reader([this](const TouchReport& r) { mRecorder.add(r); });
    reader.start(true, mFifo);
    send(wire({kPress, absX(100), absY(200)}));
    // Half an event, then its rest: only whole events count.
    const std::string move = wire({absX(150), absY(250)});
    // Five bytes are less than one input_event, so the reader has to keep them until the rest
    // arrives.
    send(move.substr(0, 5));
    send(move.substr(5));
    send(wire({kRelease}));
    ASSERT_TRUE(mRecorder.waitFor(4));
    EXPECT_EQ(mRecorder.reports(), (std::vector<std::string>{"down 100,200", "move 150,200",
                                                             "move 150,250", "up 150,250"}));
    // start while running is a no-op.
    reader.start(true, mFifo);

    // This is the FIFO's writing end, so closing it gives the reader its end of file. All four
    // reports were awaited first, and resetting mWriter prevents a second close in TearDown.
    close(mWriter);
    mWriter = -1;
    ASSERT_TRUE(waitUntilStopped(reader));
    EXPECT_TRUE(log.contains("MV touch event device closed"));
    // A count of one shows that the second start launched no further run.
    EXPECT_EQ(log.count("MV touch event runloop start"), 1u);
    EXPECT_EQ(log.count("MV touch event runloop end"), 1u);
    reader.stop();  // Joins the finished run and closes its wake-up socket.
}

TEST_F(TouchEventThreadTest, StopEndsAWaitingReaderAndAStartAfterwardsRunsAgain) {
    LogCapture log;
    TouchEventThread reader([this](const TouchReport& r) { mRecorder.add(r); });
    reader.start(true, mFifo);
    // Makes sure stop meets a run that has begun, not one still starting up.
    ASSERT_TRUE(log.waitFor("MV touch event runloop start"));
    reader.stop();
    EXPECT_FALSE(reader.isRunning());
    // Checked without waiting, so stop must not return before the run has logged its end.
    EXPECT_EQ(log.count("MV touch event runloop end"), 1u);

    reader.start(true, mFifo);
    // No wait for the loop is needed: the open mWriter keeps the bytes in the FIFO until the new
    // run reads them.
    send(wire({kPress, absX(1), absY(2)}));
    ASSERT_TRUE(mRecorder.waitFor(1));
    reader.stop();
    EXPECT_EQ(log.count("MV touch event runloop end"), 2u);
}

TEST_F(TouchEventThreadTest, DisabledOrMissingDevice) {
    LogCapture log;
    TouchEventThread reader([this](const TouchReport& r) { mRecorder.add(r); });
    reader.start(false, mFifo);
    EXPECT_FALSE(reader.isRunning());
    EXPECT_FALSE(log.contains("runloop start"));

    // The failed open shows up in the log and as a run that ends by itself, hence the wait before
    // the checks.
    reader.start(true, mDir.file("missing"));
    ASSERT_TRUE(waitUntilStopped(reader));
    EXPECT_TRUE(log.contains("open input event dev error, No such file or directory"));
    EXPECT_TRUE(log.contains("MV touch event runloop end"));
    reader.stop();
}

}  // namespace

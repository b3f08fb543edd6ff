#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Hex.h"
#include "LinuxAudioSource.h"
#include "LogCapture.h"
#include "Process.h"
#include "ReceiverHarness.h"
#include "RecordingListeners.h"
#include "SchemaCases.h"
#include "TempDir.h"
#include "media.pb.h"
#include "protos.pb.h"

using libmiravo::LinuxAudioSource;
using libmiravo::ProgramResult;

namespace {

const uint8_t kService = 6;
const uint8_t kChannel = 7;

class LinuxAudioSourceTest : public ::testing::Test {
protected:
    // Initialises the source before opening its channel. A failed ASSERT here returns from build
    // only, not from the calling test.
    void build(const std::string& initCmd = "", const std::string& uninitCmd = "") {
        source.reset(new LinuxAudioSource(h.receiver, kService, &mic, initCmd, uninitCmd));
        ASSERT_TRUE(source->init());
        ASSERT_EQ(0, h.open(kService, kChannel));
    }
    // With the default of 0 credits an open starts the microphone but permits no block, which
    // suits tests that look only at commands. A close carries no window.
    void request(bool open, int credits = 0) {
        vesk::MicrophoneRequest r;
        r.set_open(open);
        if (open) r.set_max_unacked(credits);
        ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_MICROPHONE_REQUEST, hexOf(r)));
    }
    void ack(int session, unsigned int count) {
        vesk::Ack a;
        a.set_session_id(session);
        a.set_ack(count);
        ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_ACK, hexOf(a)));
    }
    // What the source sent: "data <bytes hex>" (timestamp left out), "response <status> <id>".
    std::vector<std::string> sent() {
        // The harness hands out each message once, so a second call returns just what was sent
        // since the first.
        std::vector<std::string> out;
        for (const std::string& hex : h.sent(kChannel)) {
            const std::string bytes = fromHex(hex);
            // The type is two bytes, high byte first. The casts stop a byte such as 0x80 from
            // widening to a negative number: 80 04 gives 0x8004.
            const int type = (static_cast<uint8_t>(bytes[0]) << 8) | static_cast<uint8_t>(bytes[1]);
            if (type == vesk::MEDIA_MESSAGE_DATA) {
                EXPECT_GE(bytes.size(), 10u);
                // The payload starts at byte 10, after 2 bytes of type and 8 of timestamp.
                out.push_back("data " + toHex(bytes.substr(10)));
            } else if (type == vesk::MEDIA_MESSAGE_MICROPHONE_RESPONSE) {
                vesk::MicrophoneResponse r;
                EXPECT_TRUE(r.ParseFromString(bytes.substr(2)));
                out.push_back("response " + std::to_string(r.status()) + " " +
                              std::to_string(r.session_id()));
            }
        }
        return out;
    }
    size_t dataCount(const std::vector<std::string>& messages) {
        size_t n = 0;
        for (const std::string& m : messages) n += m.compare(0, 5, "data ") == 0;
        return n;
    }
    // Source is null in the test that builds its own adapters, hence the first check.
    void TearDown() override {
        if (source && source->endpoint() != nullptr) source->shutdown();
    }

    // Members are destroyed in reverse order, so source goes first, while the listener, event log
    // and receiver it was given still exist.
    LogCapture log;
    ReceiverHarness h;
    HostEventLog events;
    RecordingMicrophoneListener mic{&events};
    std::unique_ptr<LinuxAudioSource> source;
};

// A host microphone whose reads are numbered; read `holdAt` waits until released.
struct NumberedReads {
    explicit NumberedReads(int holdAt) : holdAt(holdAt), released(release.get_future().share()) {}
    // Reads count from 1 and fill the block with their number, so a sent block shows which read
    // produced it.
    int operator()(uint8_t* buffer, uint32_t length) {
        const int n = ++count;
        std::memset(buffer, n, length);
        // True for one read only, because count just rises; a second set_value on the same promise
        // would throw.
        if (n == holdAt) {
            held.set_value();
            released.wait();
        }
        return static_cast<int>(length);
    }
    const int holdAt;
    std::atomic<int> count{0};
    std::promise<void> held;
    std::promise<void> release;
    // Must stay below release: members are initialised in declaration order, and this one is built
    // from release's future.
    std::shared_future<void> released;
};

// Credits in numbers: a window of 4 allows reads 1 to 4, and the acknowledgement of 2 allows reads
// 5 and 6. That makes six data messages between the open and close responses, eight in all.
TEST_F(LinuxAudioSourceTest, BlocksArePacedByTheCreditsThePhoneGivesBack) {
    build();
    NumberedReads reads(4);
    // Passed by reference because promises and atomics cannot be copied. The reader must therefore
    // be joined before reads goes out of scope.
    mic.read = std::ref(reads);
    request(true, 4);
    reads.held.get_future().wait();  // Blocks 1-3 are out; the reader holds the fourth credit.
    ack(0, 2);                       // Two more blocks may go.
    ack(1, 5);                       // Another session's acknowledgement changes nothing.
    reads.release.set_value();
    ASSERT_TRUE(events.waitFor("mic read 320", 6));
    request(false);  // Joins the reader: what it sent is queued.
    ack(0, 3);       // After the close: ignored.

    EXPECT_EQ(6, reads.count.load());
    const std::vector<std::string> messages = sent();
    ASSERT_EQ(8u, messages.size());
    EXPECT_EQ("response 0 0", messages.front());
    EXPECT_EQ("response 0 0", messages.back());
    EXPECT_EQ(6u, dataCount(messages));
    EXPECT_EQ("data " + toHex(std::string(320, '\x01')), messages[1]);
    EXPECT_EQ((std::vector<std::string>{"mic open 4 0 16000 1 16 0", "mic read 320", "mic read 320",
                                        "mic read 320", "mic read 320", "mic read 320",
                                        "mic read 320", "mic close 4 0 16000 1 16 0"}),
              events.events());
}

// A window of 3 with two blocks in flight can get back two credits at most, so reads 4 and 5
// follow and the total is five, whatever count the phone claims.
TEST_F(LinuxAudioSourceTest, AHugeAcknowledgementReturnsNoMoreThanTheBlocksInFlight) {
    build();
    NumberedReads reads(3);
    mic.read = std::ref(reads);
    request(true, 3);
    reads.held.get_future().wait();  // Two blocks in flight, the third being read.
    // The largest 32-bit count, which would turn into -1 if it were handled as a signed int.
    ack(0, 0xFFFFFFFFu);
    reads.release.set_value();
    ASSERT_TRUE(events.waitFor("mic read 320", 5));
    request(false);
    EXPECT_EQ(5, reads.count.load());
    EXPECT_EQ(5u, dataCount(sent()));
}

// Scheduler state of the microphone reader thread ("mv-mic"): 'S' while it sleeps (for
// credit, say), 0 when no such thread is found.
char readerState() {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "mv-mic") continue;
        std::ifstream statFile(task.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        const size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
    }
    return 0;
}

// The phone's window bounds the blocks sent ahead of acknowledgements: none for a negative
// one, at most kMaxCredits for a huge one. The reader is seen asleep, waiting for credit,
// after exactly that many reads; a host read past the bound would hold it.
TEST_F(LinuxAudioSourceTest, TheWindowIsClampedBeforeAnyBlockGoes) {
    if (!std::ifstream("/proc/self/task/" + std::to_string(gettid()) + "/stat")) {
        GTEST_SKIP() << "no thread states in /proc";
    }
    build();
    std::atomic<int> reads{0};
    std::atomic<int> allowed{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    mic.read = [&](uint8_t* buffer, uint32_t length) {
        if (++reads > allowed.load()) released.wait();  // Past the bound: stays here.
        std::memset(buffer, 0x33, length);
        return static_cast<int>(length);
    };
    struct Case {
        int window;
        int blocks;
    };
    const int most = LinuxAudioSource::kMaxCredits;
    const Case cases[] = {{-5, 0},          {0, 0},       {3, 3},
                          {most + 1, most}, {1000, most}, {INT32_MAX, most}};
    size_t opened = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        reads = 0;
        allowed = c.blocks;
        request(true, c.window);
        ++opened;
        ASSERT_TRUE(log.waitFor("Microphone reader thread started.") &&
                    events.waitFor("mic open 4 0 16000 1 16 0", opened));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (reads.load() < c.blocks || readerState() != 'S') {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << reads.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(c.blocks, reads.load());
        if (reads.load() > c.blocks) release.set_value();
        request(false);
        EXPECT_EQ(static_cast<size_t>(c.blocks), dataCount(sent()));
        if (reads.load() > c.blocks) return;  // The hold is spent.
        log.clear();
    }
}

TEST_F(LinuxAudioSourceTest, AFrameCarriesExactlyTheBytesTheHostDelivered) {
    struct Case {
        int delivered;
        size_t sentBytes;
    };
    // The last case has a host claiming 1000 bytes for a 320-byte buffer; the frame is cut to the
    // buffer's size.
    const Case cases[] = {{100, 100}, {1, 1}, {320, 320}, {1000, 320}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delivered);
        ReceiverHarness harness;
        HostEventLog seen;
        RecordingMicrophoneListener listener(&seen);
        listener.read = [&](uint8_t* buffer, uint32_t length) {
            // The whole buffer gets a marker first, so any byte sent beyond the delivered ones
            // shows up as AB instead of 5C.
            std::memset(buffer, 0xAB, length);
            std::memset(buffer, 0x5C, std::min<size_t>(length, static_cast<size_t>(c.delivered)));
            return c.delivered;
        };
        LinuxAudioSource adapter(harness.receiver, kService, &listener, "", "");
        ASSERT_TRUE(adapter.init());
        ASSERT_EQ(0, harness.open(kService, kChannel));
        vesk::MicrophoneRequest open;
        open.set_open(true);
        // One credit and no acknowledgement means that exactly one frame can leave, whatever the
        // timing.
        open.set_max_unacked(1);
        ASSERT_EQ(0,
                  harness.deliver(kChannel, vesk::MEDIA_MESSAGE_MICROPHONE_REQUEST, hexOf(open)));
        ASSERT_TRUE(seen.waitFor("mic read " + std::to_string(c.delivered)));
        vesk::MicrophoneRequest close;
        close.set_open(false);
        ASSERT_EQ(0,
                  harness.deliver(kChannel, vesk::MEDIA_MESSAGE_MICROPHONE_REQUEST, hexOf(close)));
        std::vector<std::string> data;
        for (const std::string& hex : harness.sent(kChannel)) {
            const std::string bytes = fromHex(hex);
            // Selects data messages by their type of 0, then drops the type and the timestamp.
            if (bytes[0] == 0 && bytes[1] == 0) data.push_back(bytes.substr(10));
        }
        EXPECT_EQ(std::vector<std::string>{std::string(c.sentBytes, '\x5C')}, data);
        adapter.shutdown();
    }
}

// If an empty read used up the single credit, the fourth read would never happen and the wait for
// a full block would fail.
TEST_F(LinuxAudioSourceTest, EmptyReadsKeepTheirCredit) {
    build();
    std::atomic<int> calls{0};
    mic.read = [&](uint8_t* buffer, uint32_t length) {
        if (++calls <= 3) return 0;
        std::memset(buffer, 0x11, length);
        return static_cast<int>(length);
    };
    request(true, 1);  // One credit, taken by each of the three empty reads in turn.
    ASSERT_TRUE(events.waitFor("mic read 320"));
    request(false);
    EXPECT_EQ(3u, events.count("mic read 0"));
    EXPECT_EQ(1u, dataCount(sent()));
}

// The window of -5 opens the microphone with no credits, and the later request for 4 does not
// replace it, so the first session sends no data.
TEST_F(LinuxAudioSourceTest, RepeatedRequestsAndBadWindowsAreHarmless) {
    build();
    request(false);     // Closed already.
    request(true, -5);  // Nothing may be sent: no read happens.
    request(true, 4);   // Open already: no second reader.
    request(false);
    EXPECT_EQ(4u, sent().size());  // Four answers, no data.

    // A huge window is bounded: no more blocks than kMaxCredits without acknowledgements.
    NumberedReads reads(LinuxAudioSource::kMaxCredits);
    mic.read = std::ref(reads);
    request(true, 1000);
    reads.held.get_future().wait();
    // Has to come before the close: closing joins the reader, which would otherwise wait in the
    // held read forever.
    reads.release.set_value();
    request(false);
    // Reaching the held read proves the window is at least kMaxCredits; the final count proves it
    // is no larger than that.
    EXPECT_EQ(LinuxAudioSource::kMaxCredits, reads.count.load());
    EXPECT_EQ(static_cast<size_t>(LinuxAudioSource::kMaxCredits), dataCount(sent()));
    EXPECT_EQ(1u, log.count("Tried to close when already closed. Ignoring."));
    EXPECT_EQ(1u, log.count("Tried to open when already open. Ignoring."));
    // The two openings asked for windows of -5 and 1000 yet log the same text, so the 4 in it is
    // not the window.
    EXPECT_EQ(2u, events.count("mic open 4 0 16000 1 16 0"));
    EXPECT_EQ(2u, events.count("mic close 4 0 16000 1 16 0"));
}

TEST_F(LinuxAudioSourceTest, CommandsRunAsOneProgramWithLiteralArguments) {
    TempDir folder;
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path dir(folder.path());
    const std::string d = folder.path();
    build("touch " + d + "/a;touch " + d + "/b$(touch " + d + "/c)", "touch '" + d + "/un init'");

    request(true, 0);
    request(true, 0);  // Already open: the command does not run again.
    ASSERT_TRUE(log.waitFor("mic init: exit status 0"));
    EXPECT_TRUE(std::filesystem::exists(dir / "a;touch"));
    EXPECT_TRUE(std::filesystem::exists(dir / "b$(touch"));
    EXPECT_TRUE(std::filesystem::exists(dir / "c)"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "c"));
    EXPECT_EQ(1u, log.count("mic init: touch "));
    EXPECT_EQ(1u, log.count("mic init: exit status 0"));
    EXPECT_FALSE(std::filesystem::exists(dir / "un init"));

    request(false);  // The release command runs on its own thread.
    ASSERT_TRUE(log.waitFor("mic uninit: exit status 0"));
    EXPECT_TRUE(std::filesystem::exists(dir / "un init"));
    EXPECT_EQ(1u, log.count("mic uninit: exit status 0"));
    source->shutdown();  // Closed already: no release command.
    EXPECT_EQ(1u, log.count("mic uninit: touch"));
}

bool waitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A script in `folder`: touches "started", waits until "go" exists when `hang` is false (else
// forever), then touches "done".
std::string writeScript(const TempDir& folder, bool hang) {
    const std::string d = folder.path();
    const std::string path = folder.file("mic-init.sh");
    const std::string wait =
        hang ? "exec sleep 600\n" : "while [ ! -e '" + d + "/go' ]; do sleep 0.01; done\n";
    EXPECT_TRUE(TempDir::write(
        path, "#!/bin/sh\ntouch '" + d + "/started'\n" + wait + "touch '" + d + "/done'\n"));
    EXPECT_EQ(0, chmod(path.c_str(), 0700));
    return path;
}

// The preparation command runs on the microphone reader thread: the link's reader thread
// (here the test's, which delivers the requests) goes on while it runs, the first block waits
// for it, and a close ends one that hangs.
TEST_F(LinuxAudioSourceTest, ThePreparationCommandHoldsOnlyTheMicrophoneReader) {
    TempDir folder;
    ASSERT_FALSE(folder.path().empty());
    build(writeScript(folder, false));
    std::atomic<int> readsBeforeDone{0};
    mic.read = [&](uint8_t* buffer, uint32_t length) {
        if (!std::filesystem::exists(folder.file("done"))) ++readsBeforeDone;
        std::memset(buffer, 0x22, length);
        return static_cast<int>(length);
    };
    request(true, 2);  // Returns while the command waits for "go".
    ASSERT_TRUE(waitForFile(folder.file("started")));
    ack(0, 1);
    EXPECT_EQ(0u, events.count("mic read 320"));
    ASSERT_TRUE(TempDir::write(folder.file("go"), ""));
    ASSERT_TRUE(events.waitFor("mic read 320", 2));
    request(false);
    EXPECT_EQ(0, readsBeforeDone.load());
    EXPECT_EQ(1u, log.count("mic init: exit status 0"));
    EXPECT_EQ(2u, dataCount(sent()));
}

TEST_F(LinuxAudioSourceTest, AHangingPreparationCommandEndsWithTheCloseOrTheShutdown) {
    TempDir folder;
    ASSERT_FALSE(folder.path().empty());
    build(writeScript(folder, true));
    request(true, 2);  // Returns at once: the command hangs on the microphone reader thread.
    ASSERT_TRUE(waitForFile(folder.file("started")));
    request(false);  // Kills it rather than waiting for its time limit.
    EXPECT_EQ(1u, log.count("mic init: still running at the close, killed"));
    EXPECT_EQ(0u, log.count("still running after"));
    EXPECT_EQ((std::vector<std::string>{"mic open 4 0 16000 1 16 0", "mic close 4 0 16000 1 16 0"}),
              events.events());

    std::filesystem::remove(folder.file("started"));
    request(true, 2);
    ASSERT_TRUE(waitForFile(folder.file("started")));
    source->shutdown();
    EXPECT_EQ(2u, log.count("mic init: still running at the close, killed"));
    EXPECT_FALSE(std::filesystem::exists(folder.file("done")));
    EXPECT_EQ(0u, events.count("mic read"));
}

// The release command runs on its own thread: a close answers while it hangs, the link goes
// on (the next opening is answered and the host's microphone opened, its reads wait for the
// release), a close meanwhile asks for no second process, and the shutdown kills it.
TEST_F(LinuxAudioSourceTest, AHangingReleaseCommandHoldsNeitherTheLinkNorTheShutdown) {
    TempDir folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string script = writeScript(folder, true);
    build("", script);
    request(true, 0);
    request(false);  // Returns with the command still running, not after its time limit.
    EXPECT_EQ(0u, log.count("mic uninit: still running after"));
    ASSERT_TRUE(waitForFile(folder.file("started")));
    request(true, 2);
    ack(0, 1);
    request(false);
    EXPECT_EQ(4u, sent().size());  // Every request answered.
    EXPECT_EQ(0u, log.count("mic uninit: still running after"));

    source->shutdown();
    EXPECT_EQ(1u, log.count("mic uninit: still running at shutdown, killed"));
    EXPECT_EQ(1u, log.count("mic uninit: " + script));  // The second close's run never began.
    EXPECT_EQ(0u, log.count("still running after"));
    EXPECT_FALSE(std::filesystem::exists(folder.file("done")));
    EXPECT_EQ((std::vector<std::string>{"mic open 4 0 16000 1 16 0", "mic close 4 0 16000 1 16 0",
                                        "mic open 4 0 16000 1 16 0", "mic close 4 0 16000 1 16 0"}),
              events.events());
}

// Waits until the file holds `text` `times` times.
bool waitForText(const std::string& path, const std::string& text, size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const std::string content = TempDir::read(path);
        size_t found = 0;
        for (size_t at = content.find(text); at != std::string::npos;
             at = content.find(text, at + text.size())) {
            ++found;
        }
        if (found >= times) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Each command, each host read and the release command's wait for "go" leave a line in one
// file: the release runs after the last read of its opening, one run at a time, and the next
// preparation and reads wait for it, also for a run that a quick close and open asked for.
TEST_F(LinuxAudioSourceTest, TheReleaseComesBetweenOneOpeningAndTheNextPreparation) {
    TempDir folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string order = folder.file("order");
    const auto script = [&](const std::string& name, const std::string& wait) {
        const std::string path = folder.file(name + ".sh");
        EXPECT_TRUE(TempDir::write(path, "#!/bin/sh\necho '" + name + " start' >> '" + order +
                                             "'\n" + wait + "echo '" + name + " end' >> '" + order +
                                             "'\n"));
        EXPECT_EQ(0, chmod(path.c_str(), 0700));
        return path;
    };
    build(script("init", ""),
          script("uninit", "while [ ! -e '" + folder.file("go") + "' ]; do sleep 0.01; done\n"));
    mic.read = [&](uint8_t* buffer, uint32_t length) {
        std::ofstream(order, std::ios::app) << "read\n";
        std::memset(buffer, 0x44, length);
        return static_cast<int>(length);
    };
    request(true, 2);
    ASSERT_TRUE(events.waitFor("mic read 320", 2));
    request(false);
    ASSERT_TRUE(waitForText(order, "uninit start"));
    request(true, 2);  // Waits for the release, which waits for "go".
    request(false);    // Asks for another release run.
    request(true, 2);  // Waits for both.
    ASSERT_TRUE(TempDir::write(folder.file("go"), ""));
    ASSERT_TRUE(events.waitFor("mic read 320", 4));
    request(false);
    EXPECT_TRUE(waitForText(order, "uninit end", 3));
    EXPECT_EQ(
        "init start\ninit end\nread\nread\nuninit start\nuninit end\nuninit start\nuninit "
        "end\ninit start\ninit end\nread\nread\nuninit start\nuninit end\n",
        TempDir::read(order));
    EXPECT_EQ(2u, log.count("mic init: exit status 0"));
    const std::vector<std::string> messages = sent();
    EXPECT_EQ(4u, dataCount(messages));
    EXPECT_EQ(10u, messages.size());  // And an answer to each request.
}

// The release command runs on the phone's close request, not on shutdown; the host microphone is
// closed in both cases.
TEST_F(LinuxAudioSourceTest, ShutdownWhileOpenClosesTheHostMicrophoneWithoutTheReleaseCommand) {
    build("", "false");
    request(true, 2);
    source->shutdown();
    EXPECT_EQ(1u, events.count("mic close 4 0 16000 1 16 0"));
    EXPECT_EQ(0u, log.count("mic uninit"));
    EXPECT_EQ(0u, log.count("mic init"));  // Empty: nothing run, nothing logged.
}

TEST(ProcessTest, OutcomesOfAProgram) {
    ProgramResult r = libmiravo::runProgram({"false"}, 5000);
    EXPECT_EQ(ProgramResult::kExited, r.outcome);
    EXPECT_EQ(1, r.code);
    // Refused by the spawn, or (where the spawn is emulated by a fork, as under qemu-user)
    // a child that could not run it.
    r = libmiravo::runProgram({"no-such-program-for-miravo"}, 5000);
    EXPECT_TRUE(r.outcome == ProgramResult::kNotStarted ||
                (r.outcome == ProgramResult::kExited && r.code == 127))
        << r.outcome << " " << r.code;
    r = libmiravo::runProgram({}, 5000);
    EXPECT_EQ(ProgramResult::kNotStarted, r.outcome);
    const auto started = std::chrono::steady_clock::now();
    r = libmiravo::runProgram({"sleep", "30"}, 100);
    EXPECT_EQ(ProgramResult::kTimedOut, r.outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    int asked = 0;
    r = libmiravo::runProgram({"sleep", "30"}, 60000, [&] { return ++asked == 3; });
    EXPECT_EQ(ProgramResult::kStopped, r.outcome);
    EXPECT_EQ(3, asked);
}

}  // namespace

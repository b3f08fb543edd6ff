/*
 * Runs a test phone and a test head unit against each other, each on its own thread, and gathers
 * what both saw in an E2eRun. runE2eSession listens first, hands the port to the phone, starts
 * both threads and then waits on the test thread; one mutex and condition variable cover the ready
 * and done flags and both results. The config functions take their credentials from the same
 * certificate set. The scenarios from mediaPhone go into the run through handlers(), and
 * expectMediaPhoneServed checks their records afterwards.
 */
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "TestCerts.h"
#include "media.pb.h"

namespace {

// Can apply twice in a run, once for the normal end and once more after stop(), so a hanging head
// unit holds the test for up to 120 s.
constexpr std::chrono::seconds kHeadUnitEndTimeout{60};

}  // namespace

testphone::TestPhoneConfig e2ePhoneConfig() {
    const TestCertSet& certs = testCerts();
    testphone::TestPhoneConfig config;
    config.rootPem = certs.rootCertPem;
    config.certPem = certs.phone.certPem;
    config.keyPem = certs.phone.keyPem;
    config.pingCount = 3;
    config.pingIntervalMs = 50;
    config.connectTimeoutMs = 20000;
    config.stepTimeoutMs = 20000;
    config.sessionTimeoutMs = 90000;
    config.logSink = [](const std::string&) {};
    return config;
}

TestHeadUnitConfig e2eHeadUnitConfig() {
    const TestCertSet& certs = testCerts();
    TestHeadUnitConfig config;
    config.rootPem = certs.rootCertPem;
    config.certPem = certs.headUnit.certPem;
    config.keyPem = certs.headUnit.keyPem;
    config.acceptTimeoutMs = 30000;
    return config;
}

E2eRun runE2eSession(testphone::TestPhoneConfig phoneConfig, TestHeadUnitConfig headUnitConfig,
                     const std::function<void(TestHeadUnit&)>& duringSession,
                     std::chrono::milliseconds phoneGrace, const PhoneHandlers& handlers) {
    E2eRun run;
    TestHeadUnit headUnit(headUnitConfig);
    std::string error;
    // Listening comes before the phone starts, because only then is there a port to give it. On
    // failure the run goes back with `listening` false and no thread started.
    run.listening = headUnit.listen(&error);
    if (!run.listening) {
        ADD_FAILURE() << "head unit cannot listen: " << error;
        return run;
    }
    phoneConfig.port = headUnit.port();

    std::mutex lock;
    std::condition_variable changed;
    bool ready = false;
    bool phoneDone = false;
    bool headUnitDone = false;
    // Copied before the assignment below, which would otherwise drop the caller's callback. It is
    // called ahead of taking the lock, so a slow callback does not keep the other thread from
    // reporting.
    auto chained = phoneConfig.onSessionReady;
    phoneConfig.onSessionReady = [&, chained] {
        if (chained) chained();
        std::lock_guard<std::mutex> guard(lock);
        ready = true;
        changed.notify_all();
    };

    // The session itself runs without the lock. Result and flag are then set under it together, so
    // whoever sees the flag also sees the whole result; the phone thread does the same.
    std::thread headUnitThread([&] {
        TestHeadUnitOutcome outcome = headUnit.run();
        std::lock_guard<std::mutex> guard(lock);
        run.headUnit = std::move(outcome);
        headUnitDone = true;
        changed.notify_all();
    });
    testphone::TestPhone phone(phoneConfig);
    for (const auto& handler : handlers) phone.addServiceHandler(handler.first, handler.second);
    std::thread phoneThread([&] {
        testphone::TestPhoneResult result = phone.run();
        std::lock_guard<std::mutex> guard(lock);
        run.phone = std::move(result);
        phoneDone = true;
        changed.notify_all();
    });

    if (duringSession) {
        std::unique_lock<std::mutex> guard(lock);
        // This wait has no timeout, so it must also end for a phone that stopped before it was
        // ever ready.
        changed.wait(guard, [&] { return ready || phoneDone; });
        const bool live = ready && !phoneDone;
        // Released before the callback, as both threads need the lock to report while the test
        // works with the head unit.
        guard.unlock();
        if (live) duringSession(headUnit);
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, kHeadUnitEndTimeout, [&] { return headUnitDone; })) {
            ADD_FAILURE() << "head unit did not end its session; stopping it";
            // The head unit thread needs the lock to store its outcome, so it is not held across
            // stop().
            guard.unlock();
            headUnit.stop();
            guard.lock();
            if (!changed.wait_for(guard, kHeadUnitEndTimeout, [&] { return headUnitDone; })) {
                std::fprintf(stderr, "head unit hangs even after stop()\n");
                // The thread cannot be given up: join() would block for good, and destroying a
                // joinable std::thread terminates the process without this message.
                std::abort();
            }
        }
    }
    headUnitThread.join();
    {
        // A phone that stopped reading never sees the close behind the unread bytes.
        std::unique_lock<std::mutex> guard(lock);
        // The grace period starts only now, after the head unit's thread is joined. The guard's
        // scope ends before phoneThread.join(), because the phone thread takes the same lock to
        // store its result.
        if (!changed.wait_for(guard, phoneGrace, [&] { return phoneDone; })) phone.abort();
    }
    phoneThread.join();
    // Read after both joins, so that the list covers the whole run.
    run.events = headUnit.events().events();
    return run;
}

// The returned phone shares ownership of its scenarios, so their records can still be read after
// the TestPhone that ran them is gone.
MediaPhone mediaPhone(const testphone::H264AccessUnits& clip) {
    testphone::MediaSinkScenarioConfig mediaConfig;
    mediaConfig.video = clip;
    mediaConfig.audioStreamTypes = {vesk::AUDIO_STREAM_MEDIA, vesk::AUDIO_STREAM_GUIDANCE};
    mediaConfig.audioBlocks = 25;
    testphone::MicrophoneScenarioConfig micConfig;
    micConfig.maxUnacked = 3;
    micConfig.blocks = 12;
    MediaPhone phone;
    phone.media = std::make_shared<testphone::MediaSinkScenario>(mediaConfig);
    phone.microphone = std::make_shared<testphone::MicrophoneScenario>(micConfig);
    phone.microphoneConfig = micConfig;
    return phone;
}

void expectMediaPhoneServed(const MediaPhone& phone) {
    const std::vector<testphone::MediaStreamRecord> streams = phone.media->streams();
    // Fatal because streams[0] is read next. An ASSERT leaves only this function; the calling test
    // goes on.
    ASSERT_EQ(3u, streams.size());
    const testphone::MediaStreamRecord& v = streams[0];
    ASSERT_TRUE(v.video);
    EXPECT_EQ("", v.error);
    EXPECT_EQ(vesk::Config::STATUS_READY, v.configStatus);
    EXPECT_EQ(4u, v.maxUnacked);
    EXPECT_EQ(60, v.sent);
    EXPECT_EQ(2, v.fragmentedSent);
    EXPECT_EQ(60, v.acked);
    EXPECT_EQ(60, v.ackTimestamps);
    EXPECT_LE(v.maxOutstanding, 4);
    EXPECT_TRUE(v.stopped);

    for (size_t i = 1; i < streams.size(); ++i) {
        const testphone::MediaStreamRecord& a = streams[i];
        SCOPED_TRACE(a.streamType);
        EXPECT_EQ("", a.error);
        // With a window of 4096 and 25 blocks sent, the window can never fill, so maxOutstanding
        // is checked for video but not here.
        EXPECT_EQ(4096u, a.maxUnacked);
        EXPECT_EQ(25, a.sent);
        EXPECT_EQ(25, a.acked);
        EXPECT_EQ(25, a.ackTimestamps);
        EXPECT_TRUE(a.stopped);
    }

    const testphone::MicrophoneRecord m = phone.microphone->record();
    EXPECT_EQ("", m.error);
    EXPECT_TRUE(m.opened);
    EXPECT_EQ(0, m.sessionId);
    EXPECT_EQ(12, m.received);
    // The parentheses matter: they make twelve entries of 328, while braces would make the two
    // entries 12 and 328.
    EXPECT_EQ(std::vector<size_t>(12, 328), m.sizes);
    EXPECT_LE(m.maxOutstanding, 3);
    EXPECT_TRUE(m.closed);
}

PhoneHandlers MediaPhone::handlers() const {
    return {{testphone::ServiceKind::MediaSink, media},
            {testphone::ServiceKind::MediaSource, microphone}};
}

size_t E2eRun::count(const std::string& needle) const {
    size_t n = 0;
    for (const HeadUnitEvents::Event& e : events) {
        // The comparison adds 1 or 0, so an event counts once however often it contains the
        // needle. The needle may span the source and the text, and an empty one matches every
        // event.
        n += (e.source + ": " + e.text).find(needle) != std::string::npos;
    }
    return n;
}

std::string describe(const E2eRun& run) {
    std::string out = "\n--- phone:\n";
    for (const std::string& s : run.phone.steps) out += "  " + s + "\n";
    out += "--- head unit:\n";
    for (const HeadUnitEvents::Event& e : run.events) {
        out += "  " + e.source + ": " + e.text + "\n";
    }
    return out;
}

// oneTo(3) gives 1, 2, 3; zero or a negative number gives an empty list.
std::vector<int> oneTo(int n) {
    std::vector<int> values;
    for (int i = 1; i <= n; ++i) values.push_back(i);
    return values;
}

std::string readTestClip() {
    // The build names the folder: __FILE__ is relative to the source tree.
    std::ifstream in(std::string(VESK_E2E_DATA_DIR) + "/testpattern-1080p.h264", std::ios::binary);
    std::ostringstream bytes;
    // A file that did not open inserts nothing here and raises no error, so the caller has to
    // check for an empty string.
    bytes << in.rdbuf();
    return bytes.str();
}

// The whole system as an integrator runs it: the demo host on the library's process-wide
// public object, its RFCOMM stand-in on a Unix socket, and test phones that do the wireless
// setup there, then TLS over TCP to the port it announced. One scenario per process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/allocator_interface.h>) && \
    (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#include <sanitizer/allocator_interface.h>
#define SYSTEM_TEST_SANITIZER_HEAP 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#define SYSTEM_TEST_SANITIZER_HEAP 1
#endif
#endif
#endif
#ifndef SYSTEM_TEST_SANITIZER_HEAP
#include <malloc.h>
#endif

#include "DemoHost.h"
#include "E2eHarness.h"
#include "H264AccessUnits.h"
#include "IMiravo.h"
#include "InputScenario.h"
#include "LogCapture.h"
#include "MediaSinkScenario.h"
#include "MicrophoneScenario.h"
#include "MiravoHarness.h"
#include "PhoneRfcommClient.h"
#include "RecordingListeners.h"
#include "RfcommPhoneLeg.h"
#include "StatusReportScenario.h"
#include "TestCerts.h"
#include "TestPhone.h"
#include "wifi_discovery.pb.h"

using demohost::DemoHost;
using demohost::DemoHostOptions;
using demohost::DemoSummary;
using testphone::Misbehaviour;
using testphone::ServiceKind;
using testphone::SessionEnd;

namespace {

constexpr std::chrono::seconds kWait{60};

// The host's printed lines, waited on by the test.
class Lines {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> hold(mLock);
        mLines.push_back(line);
        mAdded.notify_all();
    }
    // Waits until `times` lines start with `prefix`.
    bool waitFor(const std::string& prefix, size_t times = 1) {
        std::unique_lock<std::mutex> hold(mLock);
        return mAdded.wait_for(hold, kWait, [&] { return countLocked(prefix) >= times; });
    }
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> hold(mLock);
        return countLocked(prefix);
    }
    std::string all() {
        std::lock_guard<std::mutex> hold(mLock);
        std::string out;
        for (const std::string& l : mLines) out += "  " + l + "\n";
        return out;
    }

private:
    size_t countLocked(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& l : mLines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::mutex mLock;
    std::condition_variable mAdded;
    std::vector<std::string> mLines;
};

// The clip, `repeats` times over (0: its first two pictures only).
std::shared_ptr<testphone::MediaSinkScenario> clipPlayer(int repeats, int audioBlocks = 0) {
    testphone::MediaSinkScenarioConfig config;
    testphone::H264AccessUnits clip;
    testphone::splitH264AccessUnits(readTestClip(), &clip);
    config.video = clip;
    if (repeats == 0) config.video.accessUnits.resize(2);
    for (int i = 1; i < repeats; ++i) {
        config.video.accessUnits.insert(config.video.accessUnits.end(), clip.accessUnits.begin(),
                                        clip.accessUnits.end());
    }
    if (audioBlocks > 0) {
        config.audioBlocks = audioBlocks;
        config.audioStreamTypes = {vesk::AUDIO_STREAM_MEDIA, vesk::AUDIO_STREAM_GUIDANCE};
    }
    return std::make_shared<testphone::MediaSinkScenario>(config);
}

size_t clipAccessUnits() {
    testphone::H264AccessUnits clip;
    testphone::splitH264AccessUnits(readTestClip(), &clip);
    return clip.accessUnits.size();
}

struct SystemPhoneResult {
    bool setupDone = false;
    testphone::RfcommSetupResult setup;
    bool tcp = false;  // The phone went on to the TCP session.
    testphone::TestPhoneResult session;                // The last one.
    std::vector<testphone::TestPhoneResult> sessions;  // Every one, in order.
    std::string error;
};

// How a phone's life goes past its first session.
struct PhonePlan {
    // The first N sessions end by closing the TCP connection; the RFCOMM stream stays, and
    // the phone waits there for the head unit's next wireless setup.
    int dropTcp = 0;
    // After the last session the RFCOMM stream stays open until release().
    bool keepRfcomm = false;
};

// A phone on its own thread: the wireless setup over the host's RFCOMM socket, then (with
// connect status 0) the TCP session to the announced address and port.
class SystemPhone {
public:
    SystemPhone(const std::string& socketPath, testphone::TestPhoneConfig config,
                PhoneHandlers handlers = {}, int connectStatus = 0)
        : SystemPhone(
              socketPath, std::move(config), [handlers] { return handlers; }, {}, connectStatus) {}
    // `handlers` gives the scenarios of each session.
    SystemPhone(const std::string& socketPath, testphone::TestPhoneConfig config,
                std::function<PhoneHandlers()> handlers, PhonePlan plan, int connectStatus = 0)
        : mLeg(connectStatus), mPlan(plan) {
        mThread = std::thread([this, socketPath, config, handlers, connectStatus]() mutable {
            run(socketPath, std::move(config), handlers, connectStatus);
        });
    }
    ~SystemPhone() {
        abort();
        release();
        if (mThread.joinable()) mThread.join();
    }
    SystemPhoneResult join() {
        if (mThread.joinable()) mThread.join();
        return mResult;
    }
    // The phone vanishes: its session ends at once and both its connections close.
    void abort() {
        std::lock_guard<std::mutex> hold(mLock);
        mAborted = true;
        if (mPhone != nullptr) mPhone->abort();
    }
    // Waits until the sessions are over with the RFCOMM stream kept (keepRfcomm).
    bool waitSessionsOver() {
        std::unique_lock<std::mutex> hold(mLock);
        return mChanged.wait_for(hold, kWait, [this] { return mSessionsOver; });
    }
    // Closes the RFCOMM stream that keepRfcomm kept.
    void release() {
        std::lock_guard<std::mutex> hold(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    void run(const std::string& socketPath, testphone::TestPhoneConfig config,
             const std::function<PhoneHandlers()>& handlers, int connectStatus) {
        std::string host;
        uint16_t port = 0;
        mResult.setupDone = mLeg.connect(socketPath, &mResult.error) &&
                            mLeg.waitForSetup(kWait.count() * 1000, &host, &port, &mResult.error);
        for (int session = 1; mResult.setupDone && connectStatus == 0 &&
                              runSession(config, host, port, handlers, session);
             ++session) {
            if (!mLeg.waitForSetup(kWait.count() * 1000, &host, &port, &mResult.error,
                                   session + 1)) {
                break;
            }
        }
        mResult.setup = mLeg.result();
        std::unique_lock<std::mutex> hold(mLock);
        mSessionsOver = true;
        mChanged.notify_all();
        if (mPlan.keepRfcomm) mChanged.wait(hold, [this] { return mReleased; });
        hold.unlock();
        mLeg.close();
    }

    // One TCP session; true when the phone goes on with another.
    bool runSession(testphone::TestPhoneConfig config, const std::string& host, uint16_t port,
                    const std::function<PhoneHandlers()>& handlers, int session) {
        config.host = host;
        config.port = port;
        config.dropTcp = session <= mPlan.dropTcp;
        testphone::TestPhone phone(config);
        for (const auto& h : handlers()) phone.addServiceHandler(h.first, h.second);
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (mAborted) return false;
            mPhone = &phone;
        }
        mResult.tcp = true;
        mResult.session = phone.run();
        mResult.sessions.push_back(mResult.session);
        std::lock_guard<std::mutex> hold(mLock);
        mPhone = nullptr;
        return !mAborted && session <= mPlan.dropTcp;
    }

    testphone::RfcommPhoneLeg mLeg;  // Used by the thread only.
    const PhonePlan mPlan;
    SystemPhoneResult mResult;       // Written by the thread; read after join.
    std::mutex mLock;                // Guards the four below.
    std::condition_variable mChanged;
    testphone::TestPhone* mPhone = nullptr;
    bool mAborted = false;
    bool mSessionsOver = false;
    bool mReleased = false;
    std::thread mThread;
};

// The demo host on the library's public object, its loop on a thread, keys through a pipe.
class System {
public:
    explicit System(int sessions, bool writeFiles = true)
        : mFiles("[HuConfig]\nwifiInterface = lo\n[Features]\naacSupport = false\n") {
        DemoHostOptions options;
        options.rfcommPath = mFiles.file("rfcomm.sock");
        options.defaultsPath = mFiles.defaultsPath();
        options.userPath = mFiles.userPath();
        if (writeFiles) options.outputDir = mFiles.file("out");
        options.sessions = sessions;
        options.print = [this](const std::string& line) { lines.add(line); };
        host.reset(new DemoHost(libmiravo::IMiravo::instance(), options));
        // As the demo host's log reader gives it the library's lines.
        log.setForward([this](const std::string& line) { host->libraryLine(line); });
        std::string error;
        opened = host->open(&error);
        EXPECT_TRUE(opened) << error;
        EXPECT_EQ(::pipe(mKeys), 0);
        mLoop = std::thread([this] {
            host->run(mKeys[0]);
            std::lock_guard<std::mutex> done(mDoneLock);
            mDone = true;
            mDoneChanged.notify_all();
        });
    }
    ~System() {
        if (mLoop.joinable()) {
            host->requestQuit();
            mLoop.join();
        }
        log.setForward(nullptr);
        host.reset();
        ::close(mKeys[0]);
        ::close(mKeys[1]);
    }
    std::string socketPath() const { return mFiles.file("rfcomm.sock"); }
    void keys(const std::string& bytes) {
        ASSERT_EQ(::write(mKeys[1], bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Waits for the host's loop to end on its own (its sessions served, or a quit).
    bool waitDone() {
        std::unique_lock<std::mutex> hold(mDoneLock);
        if (!mDoneChanged.wait_for(hold, kWait, [this] { return mDone; })) return false;
        hold.unlock();
        if (mLoop.joinable()) mLoop.join();
        return true;
    }
    void quitAndWait() {
        host->requestQuit();
        ASSERT_TRUE(waitDone()) << lines.all();
    }

    LogCapture log;  // Before the library logs anything.
    Lines lines;
    std::unique_ptr<DemoHost> host;
    bool opened = false;

private:
    MiravoFiles mFiles;
    int mKeys[2] = {-1, -1};
    std::thread mLoop;
    std::mutex mDoneLock;
    std::condition_variable mDoneChanged;
    bool mDone = false;  // The loop has returned.
};

// Each session plays the clip once.
PhoneHandlers clipSession() {
    return {{ServiceKind::MediaSink, clipPlayer(1)}};
}

testphone::TestPhoneConfig goodPhone() {
    testphone::TestPhoneConfig config = miravoPhoneConfig(0);
    config.sendByeBye = true;
    config.pingCount = 2;
    return config;
}

std::vector<int> states(const DemoSummary& s) {
    return s.states;
}

int threadCount() {
    DIR* dir = ::opendir("/proc/self/task");
    int n = 0;
    while (dirent* e = dir != nullptr ? ::readdir(dir) : nullptr) n += e->d_name[0] != '.';
    if (dir != nullptr) ::closedir(dir);
    return n;
}

int descriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    int n = 0;
    while (dirent* e = dir != nullptr ? ::readdir(dir) : nullptr) n += e->d_name[0] != '.';
    if (dir != nullptr) ::closedir(dir);
    return n - 1;  // The listing's own.
}

size_t heapInUse() {
#ifdef SYSTEM_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Polls a process-wide count until it is back at `baseline` or below (threads end a moment after the
// state they report); the last value seen.
int settle(const std::function<int()>& count, int baseline) {
    int now = count();
    for (int i = 0; i < 500 && now > baseline; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = count();
    }
    return now;
}

// A tool run as a process of its own (through the emulator of a cross build), standard
// input from /dev/null, standard output and error into files.
class Child {
public:
    Child(std::vector<std::string> args, const std::string& outPath, const std::string& errPath) {
        std::vector<std::string> emulator;
        std::string word;
        for (char c : std::string(VESK_TOOL_EMULATOR) + " ") {
            if (c != ' ') {
                word.push_back(c);
            } else if (!word.empty()) {
                emulator.push_back(word);
                word.clear();
            }
        }
        args.insert(args.begin(), emulator.begin(), emulator.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        mPid = ::fork();
        if (mPid == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0) ::_exit(126);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    bool running() const { return mPid > 0 && ::waitpid(mPid, nullptr, WNOHANG) == 0; }
    // The exit status; -1 when the process was still running at the deadline (then killed).
    int wait(std::chrono::seconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (mPid > 0) {
            int status = 0;
            const pid_t done = ::waitpid(mPid, &status, WNOHANG);
            if (done == mPid) {
                mPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (done < 0 || std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t mPid = -1;
};

}  // namespace

TEST(System, RfcommThenTcpThenStreamingThenStopFromTheHost) {
    System system(1);
    ASSERT_TRUE(system.opened);
    auto media = clipPlayer(1, 10);
    auto input =
        std::make_shared<testphone::InputScenario>(testphone::InputScenarioConfig{{3, 4}, {}, 4});
    auto microphone = std::make_shared<testphone::MicrophoneScenario>(
        testphone::MicrophoneScenarioConfig{3, 5, 5, 3000});
    testphone::TestPhoneConfig config = goodPhone();
    config.sendByeBye = false;  // The host ends it.
    SystemPhone phone(
        system.socketPath(), config,
        {{ServiceKind::MediaSink, media},
         {ServiceKind::InputSource, input},
         {ServiceKind::MediaSource, microphone},
         {ServiceKind::PhoneStatus, testphone::fixedStatusReports(ServiceKind::PhoneStatus)},
         {ServiceKind::MediaPlayback, testphone::fixedStatusReports(ServiceKind::MediaPlayback)}});
    ASSERT_TRUE(system.lines.waitFor("state 2 (Connected)")) << system.lines.all();
    system.keys("hb");  // Home and back: a press and a release each.
    ASSERT_TRUE(system.lines.waitFor("video stop: ")) << system.lines.all();
    ASSERT_TRUE(system.lines.waitFor("microphone close")) << system.lines.all();
    ASSERT_TRUE(system.lines.waitFor("audio guidance stop")) << system.lines.all();
    ASSERT_TRUE(system.lines.waitFor("audio media stop")) << system.lines.all();
    system.quitAndWait();

    const SystemPhoneResult result = phone.join();
    ASSERT_TRUE(result.setupDone) << result.error;
    EXPECT_GE(result.setup.versionRequests, 1);
    EXPECT_EQ(result.setup.ip.rfind("127.", 0), 0u) << result.setup.ip;  // An address of "lo".
    EXPECT_TRUE(result.setup.passphraseReceived);
    EXPECT_EQ(result.session.end, SessionEnd::HeadUnitClosed) << result.session.endDetail;
    EXPECT_EQ(input->record().reports.size(), 4u);

    const DemoSummary s = system.host->summary();
    EXPECT_EQ(states(s), (std::vector<int>{1, 2, 0})) << system.lines.all();
    EXPECT_EQ(s.rfcommPhones, 1);
    EXPECT_EQ(s.videoFrames, clipAccessUnits());
    EXPECT_EQ(s.videoBytes, readTestClip().size());  // Configuration and frames, byte for byte.
    ASSERT_EQ(s.videoFiles.size(), 1u);
    EXPECT_EQ(TempDir::read(s.videoFiles[0]), readTestClip());
    ASSERT_EQ(s.audioFiles.size(), 2u);
    for (const demohost::AudioFileRecord& a : s.audioFiles) {
        EXPECT_EQ(a.bytes, 10u * 1920u) << a.path;
        demohost::WavData wav;
        std::string error;
        ASSERT_TRUE(demohost::readWavFile(a.path, &wav, &error)) << error;
        EXPECT_EQ(wav.rate, a.rate);
        EXPECT_EQ(wav.channels, a.channels);
        EXPECT_EQ(wav.samples.size(), a.bytes);
    }
    EXPECT_GE(s.microphoneBlocks, 5u);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"0 incoming", "1 on hold"}));
    EXPECT_EQ(s.mediaStatus, 1);
    EXPECT_EQ(s.mediaMetadata, 1);
    EXPECT_EQ(s.keys, (std::vector<std::string>{"home", "back"}));
    EXPECT_TRUE(system.log.contains("wifi connect status: 0"));
}

TEST(System, ByeByeFromThePhoneWithEveryPictureDecoded) {
    System system(1);
    ASSERT_TRUE(system.opened);
    SystemPhone phone(system.socketPath(), goodPhone(), {{ServiceKind::MediaSink, clipPlayer(1)}});
    ASSERT_TRUE(system.waitDone()) << system.lines.all();
    const SystemPhoneResult result = phone.join();
    EXPECT_EQ(result.session.end, SessionEnd::ByeByeCompleted) << result.session.endDetail;

    const DemoSummary s = system.host->summary();
    EXPECT_EQ(states(s), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(s.videoFrames, clipAccessUnits());
    if (!demohost::H264Decoder::available()) {
        GTEST_SKIP() << "built without libavcodec: the stream is not decoded";
    }
    std::vector<demohost::DecodedPicture> original;
    std::string error;
    ASSERT_TRUE(demohost::decodeH264File(
        VESK_TEST_CLIP, [&](const demohost::DecodedPicture& p) { original.push_back(p); }, &error))
        << error;
    ASSERT_EQ(original.size(), clipAccessUnits());
    ASSERT_EQ(s.pictures.size(), original.size());
    for (size_t i = 0; i < original.size(); ++i) {
        EXPECT_EQ(s.pictures[i].checksum, original[i].checksum) << "picture " << i;
        EXPECT_EQ(s.pictures[i].width, original[i].width);
    }
    EXPECT_EQ(s.decodeErrors, 0);
    // The first picture and one a second of the clip's frame rate.
    ASSERT_FALSE(s.pngFiles.empty());
    EXPECT_NE(s.pngFiles[0].find("picture-0000.png"), std::string::npos);
    EXPECT_EQ(TempDir::read(s.pngFiles[0]).substr(1, 3), "PNG");
}

TEST(System, PhoneVanishingMidStreamThenANewStart) {
    System system(2);
    ASSERT_TRUE(system.opened);
    {
        SystemPhone first(system.socketPath(), goodPhone(),
                          {{ServiceKind::MediaSink, clipPlayer(50)}});
        ASSERT_TRUE(system.lines.waitFor("state 2 (Connected)")) << system.lines.all();
        first.abort();
        EXPECT_EQ(first.join().session.end, SessionEnd::Timeout);  // What abort() reports.
    }
    ASSERT_TRUE(system.lines.waitFor("state 0 (Disconnect)")) << system.lines.all();
    EXPECT_TRUE(system.log.contains("Encountered fatal error on read.") ||
                system.log.contains("Monitor detect Accessory Stop"))
        << system.lines.all();

    SystemPhone second(system.socketPath(), goodPhone(), {{ServiceKind::MediaSink, clipPlayer(1)}});
    ASSERT_TRUE(system.waitDone()) << system.lines.all();
    EXPECT_EQ(second.join().session.end, SessionEnd::ByeByeCompleted);
    const DemoSummary s = system.host->summary();
    EXPECT_EQ(states(s), (std::vector<int>{1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(s.sessionsStarted, 2);
    EXPECT_EQ(s.videoStreams, 2);
}

TEST(System, FailedConnectStatusStopsTheSetup) {
    System system(1);
    ASSERT_TRUE(system.opened);
    SystemPhone phone(system.socketPath(), goodPhone(), {},
                      wifi_discovery::STATUS_WIFI_INCORRECT_CREDENTIALS);
    ASSERT_TRUE(system.waitDone()) << system.lines.all();
    const SystemPhoneResult result = phone.join();
    EXPECT_TRUE(result.setupDone) << result.error;
    EXPECT_FALSE(result.tcp);
    EXPECT_TRUE(system.log.contains("wifi connect status: -3"));
    EXPECT_EQ(system.log.count("-----------------------------wifi not connect, stop mv"), 4u);
    EXPECT_FALSE(system.log.contains("Miravo Sink init"));  // No connection was built.
    EXPECT_EQ(states(system.host->summary()), (std::vector<int>{1, 0}));
}

TEST(System, SecondPhoneReplacesTheFirst) {
    System system(2);
    ASSERT_TRUE(system.opened);
    SystemPhone first(system.socketPath(), goodPhone(), {{ServiceKind::MediaSink, clipPlayer(50)}});
    ASSERT_TRUE(system.lines.waitFor("state 2 (Connected)")) << system.lines.all();
    SystemPhone second(system.socketPath(), goodPhone(), {{ServiceKind::MediaSink, clipPlayer(1)}});
    ASSERT_TRUE(system.waitDone()) << system.lines.all();
    EXPECT_EQ(first.join().session.end, SessionEnd::HeadUnitClosed);
    const SystemPhoneResult result = second.join();
    EXPECT_EQ(result.session.end, SessionEnd::ByeByeCompleted) << result.session.endDetail;
    const DemoSummary s = system.host->summary();
    EXPECT_EQ(s.rfcommPhones, 2);
    EXPECT_EQ(states(s), (std::vector<int>{1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(system.lines.count("phone 2 on the RFCOMM socket replaces the running session"), 1u);
}

// The phone's TCP connection drops twice while its RFCOMM stream stays: the host starts again
// each time, the phone gets a new wireless setup on the same stream, and its bye-bye ends it.
TEST(System, PhoneWhoseTcpDropsWhileRfcommStaysIsServedAgain) {
    System system(1);
    ASSERT_TRUE(system.opened);
    PhonePlan plan;
    plan.dropTcp = 2;
    SystemPhone phone(system.socketPath(), goodPhone(), clipSession, plan);
    ASSERT_TRUE(system.waitDone()) << system.lines.all();
    const SystemPhoneResult result = phone.join();
    ASSERT_EQ(result.sessions.size(), 3u) << result.error << system.lines.all();
    EXPECT_EQ(result.sessions[0].end, SessionEnd::PhoneDisconnected);
    EXPECT_EQ(result.sessions[1].end, SessionEnd::PhoneDisconnected);
    EXPECT_EQ(result.sessions[2].end, SessionEnd::ByeByeCompleted) << result.session.endDetail;
    EXPECT_EQ(result.setup.versionRequests, 3);
    EXPECT_EQ(result.setup.setups, 3);

    const DemoSummary s = system.host->summary();
    EXPECT_EQ(states(s), (std::vector<int>{1, 2, 0, 1, 2, 0, 1, 2, 0})) << system.lines.all();
    EXPECT_EQ(s.rfcommPhones, 1);
    EXPECT_EQ(s.sessionsStarted, 3);
    EXPECT_EQ(s.restarts, 2);
    EXPECT_EQ(s.byeByes, 1);
    EXPECT_EQ(s.videoStreams, 3);
    EXPECT_EQ(system.lines.count("the phone ended the session (bye-bye)"), 1u);
}

// A phone that said bye-bye and stays on RFCOMM is not asked again; the host serves the next
// phone that connects there.
TEST(System, PhoneThatSaidByeByeIsNotAskedAgain) {
    System system(0);
    ASSERT_TRUE(system.opened);
    PhonePlan plan;
    plan.keepRfcomm = true;
    SystemPhone phone(system.socketPath(), goodPhone(), clipSession, plan);
    ASSERT_TRUE(phone.waitSessionsOver());
    ASSERT_TRUE(system.lines.waitFor("the phone ended the session (bye-bye)"))
        << system.lines.all();
    EXPECT_EQ(states(system.host->summary()), (std::vector<int>{1, 2, 0})) << system.lines.all();

    SystemPhone next(system.socketPath(), goodPhone(), {{ServiceKind::MediaSink, clipPlayer(1)}});
    EXPECT_EQ(next.join().session.end, SessionEnd::ByeByeCompleted);
    ASSERT_TRUE(system.lines.waitFor("the phone ended the session (bye-bye)", 2))
        << system.lines.all();
    system.quitAndWait();
    phone.release();
    const SystemPhoneResult first = phone.join();
    EXPECT_EQ(first.session.end, SessionEnd::ByeByeCompleted);
    EXPECT_EQ(first.setup.versionRequests, 1);
    const DemoSummary s = system.host->summary();
    EXPECT_EQ(states(s), (std::vector<int>{1, 2, 0, 1, 2, 0})) << system.lines.all();
    EXPECT_EQ(s.sessionsStarted, 2);
    EXPECT_EQ(s.restarts, 0);
    EXPECT_EQ(s.byeByes, 2);
}

// A run that never reached Connected (here the phone did not join the access point) is not
// started again, though the phone stays on RFCOMM: it would fail the same way over and over.
TEST(System, RunThatNeverConnectedIsNotStartedAgain) {
    System system(1);
    ASSERT_TRUE(system.opened);
    PhonePlan plan;
    plan.keepRfcomm = true;
    SystemPhone phone(
        system.socketPath(), goodPhone(), [] { return PhoneHandlers{}; }, plan,
        wifi_discovery::STATUS_WIFI_INCORRECT_CREDENTIALS);
    ASSERT_TRUE(system.waitDone()) << system.lines.all();
    phone.release();
    const SystemPhoneResult result = phone.join();
    EXPECT_EQ(result.setup.versionRequests, 1);
    const DemoSummary s = system.host->summary();
    EXPECT_EQ(states(s), (std::vector<int>{1, 0}));
    EXPECT_EQ(s.restarts, 0);
}

// Start and stop over and over, the setup running against a phone on RFCOMM and every
// tenth run with a whole session: the process's threads, descriptors and heap come back.
TEST(System, StartStopCyclesLeaveNothingBehind) {
#if defined(__arm__)
    constexpr int kCycles = 20;  // Under qemu-arm each cycle costs many times as much.
#else
    constexpr int kCycles = 100;
#endif
    // The library's lines are kept one cycle at a time, so that they do not grow the heap.
    LogCapture log;
    MiravoFiles files("[HuConfig]\nwifiInterface = lo\n[Features]\naacSupport = false\n");
    // The host's RFCOMM stream is answered by a phone's setup client every run. No media
    // listeners: the video one keeps every picture, which would grow the heap.
    MiravoHost host(false);
    ASSERT_TRUE(host.ready());
    libmiravo::IMiravo* miravo = host.miravo;
    HostEventLog& events = host.events;
    ASSERT_TRUE(miravo->init(files.defaultsPath(), files.userPath()));
    const int port = host.port();  // 0 when the factory's Wi-Fi accessory is not the server.
    ASSERT_GT(port, 0);

    int connected = 0;
    auto cycle = [&](int n, bool withPhone) {
        miravo->start(libmiravo::ConnectWifi);
        ASSERT_TRUE(events.waitFor("state 1", static_cast<size_t>(n), kWait));
        if (withPhone) {
            PhoneRun phone(miravoPhoneConfig(port), {{ServiceKind::MediaSink, clipPlayer(0)}});
            ASSERT_TRUE(events.waitFor("state 2", static_cast<size_t>(++connected), kWait));
            miravo->stop();
            ASSERT_TRUE(events.waitFor("state 0", static_cast<size_t>(n), kWait));
            phone.join();
        } else {
            miravo->stop();
            ASSERT_TRUE(events.waitFor("state 0", static_cast<size_t>(n), kWait));
        }
        ASSERT_TRUE(waitRunLoopEnded(*miravo));
        log.clear();
    };
    // The first cycle brings up what lives as long as the process (server, timers, notifier).
    ASSERT_NO_FATAL_FAILURE(cycle(1, true));
    const int threads = threadCount();
    const int descriptors = descriptorCount();
    const size_t heap = heapInUse();
    for (int n = 2; n <= kCycles + 1; ++n) {
        ASSERT_NO_FATAL_FAILURE(cycle(n, n % 10 == 1)) << "cycle " << n;
    }
    // A thread of the first cycle may still have been ending when the baseline was read, so
    // fewer is fine; more would be a leak.
    EXPECT_LE(settle(threadCount, threads), threads);
    EXPECT_LE(settle(descriptorCount, descriptors), descriptors);
    // 1 KB lost per cycle would show.
    EXPECT_LT(heapInUse(), heap + 64 * 1024) << "before " << heap;
    EXPECT_GE(host.phoneSetup->result().versionRequests, kCycles);
}

// Every way the test phone misbehaves, through the wireless setup and the whole library:
// the phone ends as it expects, the host sees the connection end, and the next phone is
// served.
void misbehave(Misbehaviour misbehaviour) {
    System system(2);
    ASSERT_TRUE(system.opened);
    testphone::TestPhoneConfig config = goodPhone();
    config.misbehaviour = misbehaviour;
    config.batteryNotifications = 2;
    if (misbehaviour == Misbehaviour::NoPingAnswers || misbehaviour == Misbehaviour::StopReading) {
        config.headUnitPingIntervalMs = 100;
        config.headUnitPingTimeoutMs = 500;
    }
    {
        SystemPhone bad(system.socketPath(), config);
        ASSERT_TRUE(system.lines.waitFor("state 0 (Disconnect)")) << system.lines.all();
        if (misbehaviour == Misbehaviour::StopReading) bad.abort();  // It never reads the close.
        const SystemPhoneResult result = bad.join();
        ASSERT_TRUE(result.setupDone) << result.error;
        if (misbehaviour != Misbehaviour::StopReading) {
            EXPECT_EQ(result.session.end, testphone::expectedSessionEnd(config))
                << result.session.endDetail;
        }
    }
    SystemPhone next(system.socketPath(), goodPhone(), {{ServiceKind::MediaSink, clipPlayer(1)}});
    ASSERT_TRUE(system.waitDone()) << system.lines.all();
    EXPECT_EQ(next.join().session.end, SessionEnd::ByeByeCompleted);
    const std::vector<int> s = states(system.host->summary());
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(std::vector<int>(s.end() - 3, s.end()), (std::vector<int>{1, 2, 0}));
}

TEST(Misbehaving, SkipTls) {
    misbehave(Misbehaviour::SkipTls);
}
TEST(Misbehaving, WrongCertificate) {
    misbehave(Misbehaviour::WrongCertificate);
}
TEST(Misbehaving, GarbageFrames) {
    misbehave(Misbehaviour::GarbageFrames);
}
TEST(Misbehaving, LyingFragments) {
    misbehave(Misbehaviour::LyingFragments);
}
TEST(Misbehaving, StopReading) {
    misbehave(Misbehaviour::StopReading);
}
TEST(Misbehaving, DisconnectMidFrame) {
    misbehave(Misbehaviour::DisconnectMidFrame);
}
TEST(Misbehaving, NoPingAnswers) {
    misbehave(Misbehaviour::NoPingAnswers);
}

// The demo host and the test phone as an integrator runs them, each a process: the phone's
// TCP connection drops once while its RFCOMM stream stays; the host starts again, the phone
// gets a second wireless setup and ends with its bye-bye, and both exit 0. With --quiet-log
// no line of the library reaches the host's output, also after its log reader has ended.
TEST(Processes, DemoHostServesAgainAPhoneWhoseTcpDrops) {
    MiravoFiles files("[HuConfig]\nwifiInterface = lo\n[Features]\naacSupport = false\n");
    CredentialFiles phoneFiles;
    ASSERT_TRUE(writeCredentialFiles(files.file("phone"), testCerts().rootCertPem,
                                     testCerts().phone, &phoneFiles));
    const std::string socket = files.file("rfcomm.sock");
    Child host({VESK_DEMOHOST, "--rfcomm", socket, "--defaults", files.defaultsPath(), "--user",
                files.userPath(), "--out", files.file("out"), "--quiet-log", "--summary-file",
                files.file("host-summary.txt")},
               files.file("host.out"), files.file("host.err"));
    struct stat st {};
    for (int i = 0; i < 3000 && ::stat(socket.c_str(), &st) != 0 && host.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(::stat(socket.c_str(), &st), 0) << TempDir::read(files.file("host.err"));
    Child phone({VESK_TESTPHONE, "--rfcomm", socket, "--root", phoneFiles.rootCertPath, "--cert",
                 phoneFiles.certPath, "--key", phoneFiles.keyPath, "--video", VESK_TEST_CLIP,
                 "--drop-tcp", "1", "--step-timeout", "60000", "--timeout", "120000",
                 "--summary-file", files.file("phone-summary.txt")},
                files.file("phone.out"), files.file("phone.err"));
    EXPECT_EQ(phone.wait(kWait * 3), 0)
        << TempDir::read(files.file("phone.out")) << TempDir::read(files.file("phone.err"));
    EXPECT_EQ(host.wait(kWait), 0) << TempDir::read(files.file("host.out"));

    const std::string phoneSummary = TempDir::read(files.file("phone-summary.txt"));
    EXPECT_NE(phoneSummary.find("rfcomm: 2 version request(s)"), std::string::npos) << phoneSummary;
    EXPECT_NE(phoneSummary.find("phone disconnected: dropped the TCP connection"),
              std::string::npos);
    EXPECT_NE(phoneSummary.find("bye-bye completed"), std::string::npos);
    const std::string hostSummary = TempDir::read(files.file("host-summary.txt"));
    EXPECT_NE(hostSummary.find("sessions: 2 started, 2 ended; 1 phone(s) on RFCOMM; 1 started "
                               "again for a phone still on RFCOMM; 1 bye-bye(s)"),
              std::string::npos)
        << hostSummary;
    EXPECT_NE(hostSummary.find("states: 1 (Connecting) 2 (Connected) 0 (Disconnect) 1 "
                               "(Connecting) 2 (Connected) 0 (Disconnect)\n"),
              std::string::npos);

    // Only the host's own lines: its events, the summary, and the exit report last.
    const std::string out = TempDir::read(files.file("host.out"));
    EXPECT_EQ(TempDir::read(files.file("host.err")), "");
    size_t start = 0;
    std::string last;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        last = out.substr(start, end - start);
        const bool own = last.rfind("[host", 0) == 0 || last.rfind("---- host summary", 0) == 0 ||
                         hostSummary.find(last + "\n") != std::string::npos;
        EXPECT_TRUE(own) << "not the host's: \"" << last << "\"";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Its count is not checked: ThreadSanitizer keeps a thread of its own.
    EXPECT_EQ(last.rfind("[host] threads at exit: ", 0), 0u) << last;
}

// --help prints the usage alone (no exit report) and exits 0.
TEST(Processes, DemoHostHelpIsTheUsageAlone) {
    TempDir dir;
    Child help({VESK_DEMOHOST, "--help"}, dir.file("out"), dir.file("err"));
    EXPECT_EQ(help.wait(kWait), 0);
    const std::string out = TempDir::read(dir.file("out"));
    EXPECT_EQ(out.rfind("usage: demohost ", 0), 0u) << out;
    EXPECT_EQ(out.find("threads at exit"), std::string::npos) << out;
}

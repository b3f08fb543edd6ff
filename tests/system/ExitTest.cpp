// A host that ends its process at any moment of a run: exithost (the library's public
// interface only) in a process of its own, a test phone here, the host ending without stop()
// at moments spread over the run. Every exit must be status 0 within a deadline, with no
// sanitizer report, and the user file as it was.

// 64-bit directory offsets on a 32-bit build, or readdir fails on large file systems.
#define _FILE_OFFSET_BITS 64

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MiravoFiles.h"
#include "MiravoHarness.h"
#include "RfcommPhoneLeg.h"
#include "TempDir.h"
#include "TestPhone.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kExitDeadline{30};
const char* const kUserFile = "[HuInfo]\nname = Exit Test Unit\n[Display]\ndensity = 200\n";

// The launcher in front of exithost (the emulator of a cross build), split at spaces.
std::vector<std::string> launcher() {
    std::vector<std::string> words;
    const char* value = std::getenv("VESK_EXIT_HOST_LAUNCHER");
    std::istringstream in(value != nullptr ? value : "");
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Fewer rounds on an emulator.
int rounds(int native) {
    return launcher().empty() ? native : (native + 3) / 4;
}

// The phone: wireless setup on the host's RFCOMM socket, then the TCP session, streaming
// until the host goes away.
class Phone {
public:
    explicit Phone(const std::string& socketPath) {
        mThread = std::thread([this, socketPath] { run(socketPath); });
    }
    ~Phone() {
        mStop.store(true);
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (mPhone != nullptr) mPhone->abort();
        }
        mThread.join();
    }

private:
    void run(const std::string& socketPath) {
        testphone::RfcommPhoneLeg leg;
        std::string error;
        // The host makes its socket a moment after it starts.
        bool connected = false;
        for (int i = 0; i < 1000 && !connected && !mStop.load(); ++i) {
            connected = leg.connect(socketPath, &error);
            if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string host;
        uint16_t port = 0;
        if (!connected || !leg.waitForSetup(20000, &host, &port, &error)) return;
        testphone::TestPhoneConfig config = miravoPhoneConfig(port);
        config.host = host;
        config.sessionTimeoutMs = 20000;
        config.logSink = [](const std::string&) {};
        testphone::TestPhone phone(config);
        phone.addServiceHandler(testphone::ServiceKind::MediaSink, videoPlayer(1000));
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (mStop.load()) return;
            mPhone = &phone;
        }
        phone.run();
        std::lock_guard<std::mutex> hold(mLock);
        mPhone = nullptr;
    }

    std::atomic<bool> mStop{false};
    std::mutex mLock;  // Guards mPhone.
    testphone::TestPhone* mPhone = nullptr;
    std::thread mThread;
};

struct Run {
    std::string moment;
    std::string how;
    long delayUs = 0;
    bool opensslFirst = false;
    bool phone = true;
};

std::string describe(const Run& r) {
    return r.moment + " +" + std::to_string(r.delayUs) + " us, " + r.how +
           (r.opensslFirst ? ", OpenSSL set up by the host first" : "");
}

std::string tail(const std::string& text, size_t lines) {
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at > 0; ++n) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    if (d != nullptr) ::closedir(d);
    return names;
}

// One process of exithost with a phone; a failure message, empty when the exit was clean.
std::string runOnce(const Run& r) {
    MiravoFiles files("[HuConfig]\nwifiInterface = lo\n[Features]\naacSupport = false\n");
    ::mkdir(files.file("user").c_str(), 0700);
    if (!TempDir::write(files.userPath(), kUserFile)) return "cannot write the user file";
    const std::string socketPath = files.file("rfcomm.sock");
    const std::string logPath = files.file("host.log");

    std::vector<std::string> args = launcher();
    args.insert(args.end(), {VESK_EXIT_HOST, "--rfcomm", socketPath, "--defaults",
                             files.defaultsPath(), "--user", files.userPath(), "--moment", r.moment,
                             "--delay-us", std::to_string(r.delayUs), "--how", r.how});
    if (r.opensslFirst) args.push_back("--openssl-first");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "cannot start exithost";

    std::unique_ptr<Phone> phone;
    if (r.phone) phone.reset(new Phone(socketPath));
    int status = 0;
    bool ended = false;
    const Clock::time_point deadline = Clock::now() + kExitDeadline;
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    phone.reset();

    const std::string log = TempDir::read(logPath);
    std::string fault;
    if (!ended) {
        fault = "did not end within 30 s";
    } else if (WIFSIGNALED(status)) {
        fault = "ended by signal " + std::to_string(WTERMSIG(status));
    } else if (WEXITSTATUS(status) != 0) {
        fault = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (log.find("Sanitizer") != std::string::npos ||
               log.find("runtime error:") != std::string::npos) {
        fault = "a sanitizer report";
    } else if (TempDir::read(files.userPath()) != kUserFile) {
        fault = "the user file changed";
    } else if (entries(files.file("user")) != std::vector<std::string>{"user.ini"}) {
        fault = "files beside the user file:";
        for (const std::string& name : entries(files.file("user"))) fault += " " + name;
    }
    if (fault.empty()) return fault;
    // A sanitizer's report from its start, else the end of the log.
    const size_t report = std::min(log.find("WARNING: ThreadSanitizer"), log.find("ERROR: "));
    const std::string shown =
        report != std::string::npos ? log.substr(report, 8000) : tail(log, 40);
    return describe(r) + ": " + fault + "\n" + shown;
}

// `count` runs with delays spread evenly over [0, spanUs].
std::vector<Run> spread(Run base, int count, long spanUs) {
    std::vector<Run> runs;
    for (int i = 0; i < count; ++i) {
        base.delayUs = count > 1 ? spanUs * i / (count - 1) : 0;
        runs.push_back(base);
    }
    return runs;
}

void expectCleanExits(const std::vector<Run>& runs) {
    int failed = 0;
    for (const Run& r : runs) {
        const std::string fault = runOnce(r);
        if (!fault.empty() && ++failed <= 3) ADD_FAILURE() << fault;
    }
    EXPECT_EQ(failed, 0) << "of " << runs.size() << " exits";
}

std::vector<Run> concat(std::vector<std::vector<Run>> parts) {
    std::vector<Run> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Connecting: the run prepares TLS and waits for a phone (none comes).
TEST(Exit, WhileTheRunPreparesAndWaitsForAPhone) {
    const int n = rounds(12);
    expectCleanExits(concat({
        spread({"connecting", "return", 0, false, false}, n, 3000),
        spread({"connecting", "exit", 0, false, false}, n, 3000),
        spread({"connecting", "return", 0, true, false}, n, 3000),
        spread({"connecting", "thread", 0, false, false}, n / 2, 20000),
        spread({"connecting", "listener", 0, false, false}, n / 2, 3000),
    }));
}

// The host: one connection run and stopped, then a second start.
TEST(Exit, JustAfterASecondStart) {
    const int n = rounds(8);
    expectCleanExits(concat({
        spread({"restart", "return", 0, false, true}, n, 3000),
        spread({"restart", "exit", 0, true, true}, n, 3000),
        spread({"restart", "listener", 0, false, true}, n / 2, 3000),
    }));
}

// From the phone on the RFCOMM stream: the wireless setup, TCP, the handshake, the first
// frames.
TEST(Exit, DuringTheSetupAndTheHandshake) {
    const int n = rounds(16);
    expectCleanExits(concat({
        spread({"setup", "return", 0, false, true}, n, 400000),
        spread({"setup", "exit", 0, true, true}, n, 400000),
        spread({"setup", "listener", 0, false, true}, n / 4, 200000),
    }));
}

// Streaming, and the teardown after the host's stop().
TEST(Exit, WhileStreamingAndDuringTheTeardown) {
    const int n = rounds(6);
    expectCleanExits(concat({
        spread({"connected", "return", 0, false, true}, n, 100000),
        spread({"connected", "exit", 0, true, true}, n, 100000),
        spread({"connected", "listener", 0, false, true}, n / 2, 20000),
        spread({"teardown", "return", 0, false, true}, n, 30000),
        spread({"teardown", "thread", 0, true, true}, n, 30000),
    }));
}

// Inside the video listener, on the library's video thread, which the teardown must join:
// the exit's wait for the run is bounded.
TEST(Exit, InsideTheVideoListener) {
    expectCleanExits(spread({"connected", "video", 0, false, true}, 2, 10000));
}

}  // namespace

// testheadunit: one head unit for one phone over loopback TCP, printing every callback.
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "TestHeadUnit.h"
#include "ToolOptions.h"
#include "VeskLog.h"

namespace {

// Set by onSignal and taken by the watcher thread in runUntilStopped. The handler does nothing
// more because very few calls are allowed inside a signal handler.
std::atomic<bool> gInterrupted{false};

void onSignal(int) {
    gInterrupted.store(true);
}

void usage() {
    std::fprintf(
        stderr,
        "usage: testheadunit --root FILE --cert FILE --key FILE [options]\n"
        "  --port N             loopback port to listen on (0: any free one, printed)\n"
        "  --port-file FILE     write the port there once listening\n"
        "  --accept-timeout MS  how long to wait for the phone (10000)\n"
        "  --quiet-log          leave out the receiver library's own log lines\n"
        "  --summary-file FILE  write the summary there instead of standard output\n"
        "  --t0 MS              time origin of the output (ms since 1970; default: now)\n");
}

// The version is the two-byte TLS protocol number: 0x0303 gives "TLS 1.2", while 0 or an older
// version such as 0x0302 gives "none".
const char* tlsName(int version) {
    switch (version) {
        case 0x0303:
            return "TLS 1.2";
        case 0x0304:
            return "TLS 1.3";
        default:
            return "none";
    }
}

// What the command line asks for.
struct HeadUnitOptions {
    TestHeadUnitConfig config;
    std::string rootPath, certPath, keyPath, portFile, summaryPath;
    bool quietLog = false;
    // Lies below the range --t0 asks for, which starts at 0, so it marks the option as not given.
    long t0Ms = -1;
};

// Not an exit status: the tool goes on.
constexpr int kGoOn = -1;

// The command line into `o`; the exit status when the tool ends here, else kGoOn.
int readOptions(int argc, char** argv, HeadUnitOptions* o) {
    tooloptions::Args args("testheadunit", argc, argv);
    while (args.next()) {
        auto number = [&](long max) { return args.number(0, max); };
        if (args.is("--port"))
            o->config.port = static_cast<uint16_t>(number(65535));
        else if (args.is("--port-file"))
            o->portFile = args.value();
        else if (args.is("--root"))
            o->rootPath = args.value();
        else if (args.is("--cert"))
            o->certPath = args.value();
        else if (args.is("--key"))
            o->keyPath = args.value();
        else if (args.is("--accept-timeout"))
            o->config.acceptTimeoutMs = static_cast<int>(number(3600000));
        else if (args.is("--quiet-log"))
            o->quietLog = true;
        else if (args.is("--summary-file"))
            o->summaryPath = args.value();
        else if (args.is("--t0"))
            o->t0Ms = number(LONG_MAX);
        else if (args.is("--help") || args.is("-h")) {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "testheadunit: unknown option %s\n", args.arg().c_str());
            usage();
            return 2;
        }
    }
    return kGoOn;
}

// The credential files into the head unit's configuration; the exit status when the tool
// ends here, else kGoOn.
int takeCredentials(HeadUnitOptions* o) {
    if (o->rootPath.empty() || o->certPath.empty() || o->keyPath.empty()) {
        usage();
        return 2;
    }
    if (!tooloptions::readFile(o->rootPath, &o->config.rootPem) ||
        !tooloptions::readFile(o->certPath, &o->config.certPem) ||
        !tooloptions::readFile(o->keyPath, &o->config.keyPem)) {
        std::fprintf(stderr, "testheadunit: cannot read the credential files\n");
        return 2;
    }
    return kGoOn;
}

// Events on standard output and the library's log on standard error, timed from `t0Ms`.
void timeOutput(HeadUnitOptions* o) {
    // Both sinks share one origin, so event lines and library lines can be put in a common order.
    // The lambdas copy what they need because they run after this function has returned. The wall
    // clock is used since --t0 counts from 1970: an origin 1500 ms ago prints as 1.500.
    const auto start = tooloptions::timeOrigin(o->t0Ms);
    auto elapsed = [start] {
        return std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
    };
    o->config.eventSink = [elapsed](const HeadUnitEvents::Event& e) {
        std::printf("[head  %7.3fs] %s: %s\n", elapsed(), e.source.c_str(), e.text.c_str());
        // Shows each event at once even when standard output is a pipe or a file, which would
        // otherwise be buffered.
        std::fflush(stdout);
    };
    VeskUtil::SetLogSink([quietLog = o->quietLog, elapsed](const std::string& line) {
        if (quietLog) return;
        std::fprintf(stderr, "[hulib %7.3fs] %s\n", elapsed(), line.c_str());
        std::fflush(stderr);
    });
}

// Listens, and writes the port to `portFile` when one is named; false (said on standard
// error) when either fails.
bool listenForPhone(TestHeadUnit& headUnit, const std::string& portFile) {
    std::string error;
    // Must come before port(): with --port 0 the number is only known once listening. Writing the
    // file afterwards also means that a script reading the port from it finds the socket already
    // listening.
    if (!headUnit.listen(&error)) {
        std::fprintf(stderr, "testheadunit: %s\n", error.c_str());
        return false;
    }
    if (!portFile.empty()) {
        std::ofstream out(portFile, std::ios::trunc);
        out << headUnit.port() << "\n";
        if (!out) {
            std::fprintf(stderr, "testheadunit: cannot write %s\n", portFile.c_str());
            return false;
        }
    }
    return true;
}

// Runs the head unit's session; SIGINT and SIGTERM stop it gracefully.
TestHeadUnitOutcome runUntilStopped(TestHeadUnit& headUnit) {
    // run() holds this thread until the session ends, so a second thread looks for a signal every
    // 50 ms and calls stop() outside the handler. A signal before this point, such as while the
    // credentials are read, has its usual effect of ending the process.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            // The exchange clears the request as it reads it, so one signal gives one stop() call
            // instead of one every 50 ms until run() returns.
            if (gInterrupted.exchange(false)) headUnit.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const TestHeadUnitOutcome outcome = headUnit.run();
    // The watcher uses done and headUnit by reference, so it must be joined before this function
    // returns. The join normally waits for no more than one 50 ms sleep.
    done.store(true);
    watcher.join();
    return outcome;
}

std::string formatSummary(const TestHeadUnitOutcome& outcome) {
    std::string summary;
    auto add = [&](const std::string& text) { summary += text + "\n"; };
    if (!outcome.accepted) {
        add("no session: " + outcome.error);
        return summary;
    }
    std::string errors;
    for (int s : outcome.unrecoverableErrors) {
        // The separator goes before every entry but the first: 3 and 7 give "3, 7".
        errors += (errors.empty() ? "" : ", ") + std::to_string(s);
    }
    add("services offered: " + std::to_string(outcome.endpointsRegistered));
    add("link state:       " + outcome.linkState +
        (outcome.linkState == "AUTHENTICATED"
             ? std::string(", ") + tlsName(outcome.tlsProtocolVersion)
             : std::string()));
    add("phone:            \"" + VeskUtil::EscapeForLog(outcome.phoneDeviceName) + "\"");
    add("phone pings seen: " + std::to_string(outcome.pingReports));
    add("unrecoverable:    " + (errors.empty() ? std::string("none") : errors));
    char line[512];
    std::snprintf(line, sizeof(line), "threads:          %s after %.0f ms",
                  outcome.threadsEnded ? "both ended" : "NOT ended", outcome.sessionMs);
    add(line);
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    HeadUnitOptions options;
    int status = readOptions(argc, argv, &options);
    // A status other than kGoOn skips the remaining steps, so the tool returns 0 after --help and
    // 2 after an unknown option or unreadable credentials.
    if (status == kGoOn) status = takeCredentials(&options);
    if (status != kGoOn) return status;
    timeOutput(&options);

    TestHeadUnit headUnit(options.config);
    if (!listenForPhone(headUnit, options.portFile)) return 1;
    const TestHeadUnitOutcome outcome = runUntilStopped(headUnit);
    VeskUtil::SetLogSink(nullptr);

    tooloptions::writeSummary(options.summaryPath, "head unit summary", formatSummary(outcome));
    // Success needs both an accepted phone and ended threads. Unrecoverable errors, or a link that
    // never authenticated, appear only in the summary and leave the exit status alone.
    return outcome.accepted && outcome.threadsEnded ? 0 : 1;
}

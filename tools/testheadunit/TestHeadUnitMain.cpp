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

std::atomic<bool> gInterrupted{false};

void onSignal(int) { gInterrupted.store(true); }

void usage() {
    std::fprintf(stderr,
        "usage: testheadunit --root FILE --cert FILE --key FILE [options]\n"
        "  --port N             loopback port to listen on (0: any free one, printed)\n"
        "  --port-file FILE     write the port there once listening\n"
        "  --accept-timeout MS  how long to wait for the phone (10000)\n"
        "  --quiet-log          leave out the receiver library's own log lines\n"
        "  --summary-file FILE  write the summary there instead of standard output\n"
        "  --t0 MS              time origin of the output (ms since 1970; default: now)\n");
}

const char* tlsName(int version) {
    switch (version) {
        case 0x0303: return "TLS 1.2";
        case 0x0304: return "TLS 1.3";
        default: return "none";
    }
}

}  // namespace

int main(int argc, char** argv) {
    TestHeadUnitConfig config;
    std::string rootPath, certPath, keyPath, portFile, summaryPath;
    bool quietLog = false;
    long t0Ms = -1;
    tooloptions::Args args("testheadunit", argc, argv);
    while (args.next()) {
        const std::string& arg = args.arg();
        auto value = [&] { return args.value(); };
        auto number = [&](long max) { return args.number(0, max); };
        if (arg == "--port") config.port = static_cast<uint16_t>(number(65535));
        else if (arg == "--port-file") portFile = value();
        else if (arg == "--root") rootPath = value();
        else if (arg == "--cert") certPath = value();
        else if (arg == "--key") keyPath = value();
        else if (arg == "--accept-timeout") config.acceptTimeoutMs = static_cast<int>(number(3600000));
        else if (arg == "--quiet-log") quietLog = true;
        else if (arg == "--summary-file") summaryPath = value();
        else if (arg == "--t0") t0Ms = number(LONG_MAX);
        else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "testheadunit: unknown option %s\n", arg.c_str());
            usage();
            return 2;
        }
    }
    if (rootPath.empty() || certPath.empty() || keyPath.empty()) {
        usage();
        return 2;
    }
    if (!tooloptions::readFile(rootPath, &config.rootPem) ||
        !tooloptions::readFile(certPath, &config.certPem) ||
        !tooloptions::readFile(keyPath, &config.keyPem)) {
        std::fprintf(stderr, "testheadunit: cannot read the credential files\n");
        return 2;
    }

    const auto start = tooloptions::timeOrigin(t0Ms);
    auto elapsed = [start] {
        return std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
    };
    config.eventSink = [elapsed](const HeadUnitEvents::Event& e) {
        std::printf("[head  %7.3fs] %s: %s\n", elapsed(), e.source.c_str(), e.text.c_str());
        std::fflush(stdout);
    };
    VeskUtil::SetLogSink([quietLog, elapsed](const std::string& line) {
        if (quietLog) return;
        std::fprintf(stderr, "[hulib %7.3fs] %s\n", elapsed(), line.c_str());
        std::fflush(stderr);
    });

    TestHeadUnit headUnit(config);
    std::string error;
    if (!headUnit.listen(&error)) {
        std::fprintf(stderr, "testheadunit: %s\n", error.c_str());
        return 1;
    }
    if (!portFile.empty()) {
        std::ofstream out(portFile, std::ios::trunc);
        out << headUnit.port() << "\n";
        if (!out) {
            std::fprintf(stderr, "testheadunit: cannot write %s\n", portFile.c_str());
            return 1;
        }
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            if (gInterrupted.exchange(false)) headUnit.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    const TestHeadUnitOutcome outcome = headUnit.run();
    done.store(true);
    watcher.join();
    VeskUtil::SetLogSink(nullptr);

    std::string summary;
    char line[512];
    auto add = [&](const std::string& text) { summary += text + "\n"; };
    if (!outcome.accepted) {
        add("no session: " + outcome.error);
    } else {
        std::string errors;
        for (int s : outcome.unrecoverableErrors) {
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
        std::snprintf(line, sizeof(line), "threads:          %s after %.0f ms",
                      outcome.threadsEnded ? "both ended" : "NOT ended", outcome.sessionMs);
        add(line);
    }
    tooloptions::writeSummary(summaryPath, "head unit summary", summary);
    if (!outcome.accepted) return 1;
    return outcome.threadsEnded ? 0 : 1;
}

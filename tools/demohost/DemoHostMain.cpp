// demohost: a head-unit host application on the library's public interface. A phone connects
// to the RFCOMM stand-in (a Unix socket), learns where to connect over TCP, and projects; the
// host writes what it receives to an output folder and prints what happens.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "DemoHost.h"
#include "IMiravo.h"
#include "ToolOptions.h"

namespace {

int gWakeFd = -1;  // The host's wake-up pipe, for the signal handler.
// The real standard output and error, once the library's output is captured (before that,
// the standard ones).
int gOut = STDOUT_FILENO;
int gErr = STDERR_FILENO;
std::chrono::system_clock::time_point gT0;

// What the library writes to standard error as a line of its own, to ask the log reader
// whether it has read everything before it.
const char kSyncLine[] = "\001demohost: log synced\n";

// Uses the wall clock because --t0 is given in milliseconds since 1970. With --t0 5000, a call
// made at 6250 ms returns 1.25; an origin in the future gives negative times.
double seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now() - gT0).count();
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// One of the host's own lines on the real standard output.
void hostLine(const std::string& line) {
    char head[32];
    std::snprintf(head, sizeof(head), "[host  %7.3fs] ", seconds());
    writeAll(gOut, head + line + "\n");
}

// Runs in signal context, so it is limited to write(), which is async-signal-safe; the byte in the
// pipe carries the request to run() on the main thread. With no host pipe set, the signal has no
// effect.
void onSignal(int) {
    const char q = 'q';
    if (gWakeFd >= 0) {
        const ssize_t ignored = ::write(gWakeFd, &q, 1);
        (void)ignored;
    }
}

// Counts this process's threads.
int threadCount() {
    // The kernel keeps one directory here per live thread, so the result includes the caller: 1
    // means that no other thread is left. Returns -1 when the directory can't be opened.
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    // Skips the "." and ".." entries, which are not threads.
    int n = 0;
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
    return n;
}

// Registered before the library's objects exist, so it runs after the library's exit handler
// ended its threads.
void reportAtExit() {
    char line[64];
    const int n = std::snprintf(line, sizeof(line), "[host] threads at exit: %d\n", threadCount());
    if (n > 0) {
        const ssize_t ignored = ::write(gOut, line, static_cast<size_t>(n));
        (void)ignored;
    }
}

void usage(FILE* out) {
    std::fprintf(
        out,
        "usage: demohost --rfcomm PATH --defaults FILE --user FILE --out DIR [options]\n"
        "  --rfcomm PATH        Unix socket standing in for the Bluetooth RFCOMM channel\n"
        "  --defaults FILE      the library's defaults INI file\n"
        "  --user FILE          the library's user INI file\n"
        "  --out DIR            video (.h264), pictures (.png) and audio (.wav) go here\n"
        "  --mic-wav FILE       16-bit PCM WAV played as the microphone (default: a tone)\n"
        "  --sessions N         connections to serve before ending, 0: until q (1)\n"
        "  --no-decode          keep the video as .h264 only\n"
        "  --summary-file FILE  write the summary there too\n"
        "  --quiet-log          leave out the library's own log lines\n"
        "  --t0 MS              time origin of the log (ms since 1970; default: now)\n"
        "Keys on standard input: h home, b back, arrows, space play/pause, q stop.\n"
        "Ctrl-C stops the connection and ends.\n");
}

// The library logs on standard error and writes its bare traces on standard output: both are
// read back here. Log lines are timed and given to the host (navigation events and the
// phone's bye-bye reach a host only as log lines); traces go out as they are. With `quiet`
// neither is shown, also after stop(), until the process ends.
class LogPump {
public:
    bool start(bool quiet, demohost::DemoHost* host) {
        int log[2], trace[2];
        if (::pipe2(log, O_CLOEXEC) != 0) return false;
        if (::pipe2(trace, O_CLOEXEC) != 0) {
            ::close(log[0]);
            ::close(log[1]);
            return false;
        }
        std::fflush(stdout);
        gOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        gErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        ::dup2(log[1], STDERR_FILENO);
        ::dup2(trace[1], STDOUT_FILENO);
        ::close(log[1]);
        ::close(trace[1]);
        mLog = log[0];
        mTrace = trace[0];
        mQuiet = quiet;
        mThread = std::thread([this, host] { pump(host); });
        return true;
    }
    // Asks for host->logSynced() once every log line written before this call was read.
    void sync() { writeAll(STDERR_FILENO, kSyncLine); }
    // Gives standard output and error back (or, quiet, sends them nowhere); the reader sees
    // the end of both pipes and ends.
    void stop() {
        if (!mThread.joinable()) return;
        std::fflush(stdout);
        const int nowhere = mQuiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
        ::dup2(nowhere >= 0 ? nowhere : gErr, STDERR_FILENO);
        ::dup2(nowhere >= 0 ? nowhere : gOut, STDOUT_FILENO);
        if (nowhere >= 0) ::close(nowhere);
        mThread.join();
        ::close(mLog);
        ::close(mTrace);
    }

private:
    void pump(demohost::DemoHost* host) {
        std::string logPending, tracePending;
        char buffer[4096];
        pollfd fds[2] = {{mLog, POLLIN, 0}, {mTrace, POLLIN, 0}};
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    fds[i].fd = -1;
                    continue;
                }
                std::string& pending = i == 0 ? logPending : tracePending;
                pending.append(buffer, static_cast<size_t>(n));
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    const std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (i == 0) {
                        logLine(line, host);
                    } else if (!mQuiet) {
                        writeAll(gOut, line + "\n");
                    }
                }
            }
        }
    }

    void logLine(const std::string& line, demohost::DemoHost* host) {
        if (line + "\n" == kSyncLine) {
            host->logSynced();
            return;
        }
        if (!mQuiet && !line.empty()) {
            char head[32];
            std::snprintf(head, sizeof(head), "[lib   %7.3fs] ", seconds());
            writeAll(gErr, head + line + "\n");
        }
        host->libraryLine(line);
    }

    int mLog = -1;
    int mTrace = -1;
    bool mQuiet = false;
    std::thread mThread;
};

// What the command line asks for.
struct CommandLine {
    demohost::DemoHostOptions host;
    std::string summaryPath;
    bool quietLog = false;
    long t0Ms = -1;
};

// Not an exit status: the tool goes on.
constexpr int kGoOn = -1;

// The command line into `c`; the exit status when the tool ends here, else kGoOn.
int readOptions(int argc, char** argv, CommandLine* c) {
    tooloptions::Args args("demohost", argc, argv);
    while (args.next()) {
        if (args.is("--rfcomm"))
            c->host.rfcommPath = args.value();
        else if (args.is("--defaults"))
            c->host.defaultsPath = args.value();
        else if (args.is("--user"))
            c->host.userPath = args.value();
        else if (args.is("--out"))
            c->host.outputDir = args.value();
        else if (args.is("--mic-wav"))
            c->host.microphoneWav = args.value();
        else if (args.is("--no-decode"))
            c->host.decode = false;
        else if (args.is("--summary-file"))
            c->summaryPath = args.value();
        else if (args.is("--quiet-log"))
            c->quietLog = true;
        else if (args.is("--sessions")) {
            const long number = args.number(0, LONG_MAX);
            c->host.sessions = static_cast<int>(number > 1000 ? 1000 : number);
        } else if (args.is("--t0"))
            c->t0Ms = args.number(0, LONG_MAX);
        else if (args.is("-h") || args.is("--help")) {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "demohost: unknown option %s\n", args.arg().c_str());
            usage(stderr);
            return 2;
        }
    }
    return kGoOn;
}

// The options every run needs; false (usage on standard error) when one is missing.
bool haveRequired(const demohost::DemoHostOptions& o) {
    if (!o.rfcommPath.empty() && !o.defaultsPath.empty() && !o.userPath.empty() &&
        !o.outputDir.empty()) {
        return true;
    }
    usage(stderr);
    return false;
}

// SIGINT and SIGTERM wake the host up to stop.
void catchStopSignals() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Runs the host, keys one at a time on a terminal, without echo.
void runWithKeys(demohost::DemoHost& host) {
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    host.run(STDIN_FILENO);
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

// Opens the host and serves until it ends; 1 when it cannot open, else 0.
int serve(demohost::DemoHost& host) {
    std::string error;
    if (!host.open(&error)) {
        writeAll(gErr, "demohost: " + error + "\n");
        return 1;
    }
    gWakeFd = host.wakeFd();
    runWithKeys(host);
    const demohost::DemoSummary s = host.summary();
    const bool ended = !s.states.empty() && s.states.back() == 0;
    hostLine(std::string("done: ") + (ended ? "state 0 seen" : "no connection ran"));
    return 0;
}

// The summary on standard output, and to `path` too when one is named.
void printSummary(const demohost::DemoHost& host, const std::string& path) {
    const std::string summary = host.formatSummary();
    writeAll(gOut, "---- host summary\n" + summary);
    if (!path.empty()) {
        std::ofstream out(path, std::ios::trunc);
        out << summary;
    }
}

// The host on the library, with the library's log read back; the exit status.
int runHost(CommandLine c) {
    LogPump log;
    c.host.syncLog = [&log] { log.sync(); };
    demohost::DemoHost host(libmiravo::IMiravo::instance(), c.host);
    log.start(c.quietLog, &host);
    catchStopSignals();
    const int rc = serve(host);
    gWakeFd = -1;
    log.stop();
    printSummary(host, c.summaryPath);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine commandLine;
    const int status = readOptions(argc, argv, &commandLine);
    if (status != kGoOn) return status;
    if (!haveRequired(commandLine.host)) return 2;
    // A run only: before the library's first object.
    std::atexit(reportAtExit);
    gT0 = tooloptions::timeOrigin(commandLine.t0Ms);
    commandLine.host.print = hostLine;

    ::signal(SIGPIPE, SIG_IGN);
    return runHost(commandLine);
}

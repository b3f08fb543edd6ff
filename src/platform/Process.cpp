#include "Process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace libmiravo {

namespace {

ProgramResult resultOf(int status) {
    ProgramResult result;
    if (WIFEXITED(status)) {
        result.outcome = ProgramResult::kExited;
        result.code = WEXITSTATUS(status);
    } else {
        result.outcome = ProgramResult::kSignalled;
        result.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, unsigned int timeoutMs,
                         const std::function<bool()>& stop) {
    ProgramResult result;
    if (argv.empty()) return result;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return result;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    ProgramResult::Outcome killed = ProgramResult::kTimedOut;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return resultOf(status);
        if (done < 0 && errno != EINTR) {
            // Reaped elsewhere (a host that ignores SIGCHLD); its status is gone.
            result.outcome = ProgramResult::kExited;
            result.code = -1;
            return result;
        }
        if (stop && stop()) {
            killed = ProgramResult::kStopped;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.outcome = killed;
    result.code = 0;
    return result;
}

}  // namespace libmiravo

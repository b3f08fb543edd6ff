#pragma once

#include <functional>
#include <string>
#include <vector>

namespace libmiravo {

// How a program run by runProgram ended.
struct ProgramResult {
    enum Outcome {
        kNotStarted,  // Empty argv, or the system could not start it (not found, no resources).
        kExited,      // `code` is its exit status.
        kSignalled,   // `code` is the signal that ended it.
        kTimedOut,    // Still running at the limit; it was killed.
        kStopped,     // Still running when `stop` said so; it was killed.
    };
    Outcome outcome = kNotStarted;
    int code = 0;
};

// Starts argv[0] (looked up in PATH) with argv[1...] as its arguments, no shell in between,
// inheriting the environment and the standard streams; waits at most `timeoutMs` for it to
// end and kills it after that, or as soon as `stop` (asked every few milliseconds while it
// runs) returns true. The child is always reaped.
ProgramResult runProgram(const std::vector<std::string>& argv, unsigned int timeoutMs,
                         const std::function<bool()>& stop = nullptr);

}  // namespace libmiravo

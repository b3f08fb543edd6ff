#pragma once

// Command-line pieces the tools share: option values, whole numbers, whole files, the time
// origin of their output and the summary they end with. Standard library only, so the demo
// host, which is built on its own against the installed library, can use it too.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tooloptions {

// A whole decimal number in [min, max], nothing else in `text`.
inline bool toInt(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

// The whole file; false when it cannot be opened.
inline bool readFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

// `t0Ms` (ms since 1970) as the time origin; now when it is negative.
inline std::chrono::system_clock::time_point timeOrigin(long t0Ms) {
    return t0Ms >= 0 ? std::chrono::system_clock::time_point(std::chrono::milliseconds(t0Ms))
                     : std::chrono::system_clock::now();
}

// The summary to `path` (replacing it), or to standard output under "---- <heading>" when
// `path` is empty.
inline void writeSummary(const std::string& path, const char* heading, const std::string& text) {
    if (path.empty()) {
        std::printf("---- %s\n%s", heading, text.c_str());
    } else {
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
}

// Walks argv one option at a time. A missing or bad value ends the tool with status 2 and a
// line on standard error: "<tool>: --x needs a value", "<tool>: bad value for --x: 12a".
class Args {
public:
    Args(const char* tool, int argc, char** argv) : mTool(tool), mArgc(argc), mArgv(argv) {}

    // Moves to the next option; false after the last.
    bool next() {
        if (mNext >= mArgc) return false;
        mArg = mArgv[mNext++];
        return true;
    }
    const std::string& arg() const { return mArg; }
    bool is(const char* name) const { return mArg == name; }

    // The option's value: the next argument.
    const char* value() {
        if (mNext >= mArgc) {
            std::fprintf(stderr, "%s: %s needs a value\n", mTool, mArg.c_str());
            std::exit(2);
        }
        return mArgv[mNext++];
    }
    // The option's value as a whole number in [min, max].
    long number(long min, long max) {
        const char* text = value();
        long v = 0;
        if (!toInt(text, min, max, &v)) {
            std::fprintf(stderr, "%s: bad value for %s: %s\n", mTool, mArg.c_str(), text);
            std::exit(2);
        }
        return v;
    }

private:
    const char* const mTool;  // Names the tool in its messages.
    const int mArgc;
    char** const mArgv;
    int mNext = 1;     // Index of the next argument.
    std::string mArg;  // The current option.
};

}  // namespace tooloptions

#include "VeskLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "MonotonicClock.h"

namespace {

std::mutex gSinkLock;
VeskUtil::LogSink gSink;       // Guarded by gSinkLock; empty = standard error.
VeskUtil::LogSink gTraceSink;  // Guarded by gSinkLock; empty = standard output.

std::mutex gLimitLock;                // Guards every LogSite and gSites.
VeskUtil::LogSite* gSites = nullptr;  // Sites that had a line, newest first.

std::string vformat(const char* fmt, va_list args) {
    char small[512];
    va_list copy;
    // The first vsnprintf uses up its argument list, and a long line needs a second pass over
    // args.
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // 511 characters still fit beside the terminator; 512 take the second pass.
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, n);
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&big[0], big.size(), fmt, args);
    big.resize(static_cast<size_t>(n));
    return big;
}

// Hands one line to the sink, or to standard error (standard output for a trace).
void emit(std::string line, bool trace) {
    std::lock_guard<std::mutex> hold(gSinkLock);
    const VeskUtil::LogSink& sink = trace ? gTraceSink : gSink;
    if (sink) {
        sink(line);
        return;
    }
    line.push_back('\n');
    FILE* out = trace ? stdout : stderr;
    fwrite(line.data(), 1, line.size(), out);
    if (trace) fflush(out);
}

// Whether one more line of `site` is written now; registers the site at its first line.
VeskUtil::LogLimit::Decision decide(VeskUtil::LogSite* site, const char* fmt) {
    const int64_t now = VeskUtil::MonotonicClock::GetCurrentMonoTimeMs();
    std::lock_guard<std::mutex> hold(gLimitLock);
    if (site->format == nullptr) {
        site->format = fmt;
        site->next = gSites;
        gSites = site;
    }
    return site->limit.onLine(now);
}

void emitLimited(VeskUtil::LogSite* site, bool trace, const char* fmt, va_list args) {
    const VeskUtil::LogLimit::Decision decision = decide(site, fmt);
    if (!decision.write) return;
    std::string line = vformat(fmt, args);
    if (decision.leftOut > 0) {
        line += " (" + std::to_string(decision.leftOut) + " more like this left out)";
    }
    emit(std::move(line), trace);
}

}  // namespace

void veskLog(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string line = vformat(fmt, args);
    va_end(args);
    emit(std::move(line), false);
}

void veskTrace(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string line = vformat(fmt, args);
    va_end(args);
    emit(std::move(line), true);
}

void veskLogLimited(VeskUtil::LogSite* site, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    emitLimited(site, false, fmt, args);
    va_end(args);
}

void veskTraceLimited(VeskUtil::LogSite* site, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    emitLimited(site, true, fmt, args);
    va_end(args);
}

namespace VeskUtil {

void SetLogSink(LogSink sink) {
    std::lock_guard<std::mutex> hold(gSinkLock);
    gSink = std::move(sink);
}

void SetTraceSink(LogSink sink) {
    std::lock_guard<std::mutex> hold(gSinkLock);
    gTraceSink = std::move(sink);
}

void ReportLeftOutLogLines() {
    std::vector<std::pair<const char*, uint64_t>> leftOut;
    {
        std::lock_guard<std::mutex> hold(gLimitLock);
        for (LogSite* site = gSites; site != nullptr; site = site->next) {
            const uint64_t n = site->limit.takeLeftOut();
            if (n > 0) leftOut.emplace_back(site->format, n);
        }
    }
    for (const auto& entry : leftOut) {
        veskLog("Left out %llu more log lines like \"%s\"",
                static_cast<unsigned long long>(entry.second), EscapeForLog(entry.first).c_str());
    }
}

void ResetLogLimits() {
    std::lock_guard<std::mutex> hold(gLimitLock);
    for (LogSite* site = gSites; site != nullptr; site = site->next) site->limit = LogLimit();
}

std::string EscapeForLog(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes from 0x80 up are not negative and c >> 4 stays within kHex.
    for (unsigned char c : text) {
        // The backslash is escaped too, so an escape in the output cannot be confused with literal
        // text: a line feed becomes \x0a, a backslash \x5c.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace VeskUtil

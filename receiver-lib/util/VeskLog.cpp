/*
 * Formats log and trace lines and hands each to its sink, or to a standard stream with a line
 * break added. Formatting happens before the lock is taken; delivery happens under it, so lines
 * from several threads do not mix. Both channels share that lock, so a sink must not call veskLog,
 * veskTrace or the sink setters.
 */
#include "VeskLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex gSinkLock;
VeskUtil::LogSink gSink;       // Guarded by gSinkLock; empty = standard error.
VeskUtil::LogSink gTraceSink;  // Guarded by gSinkLock; empty = standard output.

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

}  // namespace

void veskLog(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string line = vformat(fmt, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(gSinkLock);
    if (gSink) {
        gSink(line);
        return;
    }
    line.push_back('\n');
    fwrite(line.data(), 1, line.size(), stderr);
}

void veskTrace(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string line = vformat(fmt, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(gSinkLock);
    if (gTraceSink) {
        gTraceSink(line);
        return;
    }
    line.push_back('\n');
    fwrite(line.data(), 1, line.size(), stdout);
    // Pushes the line out at once even when standard output is buffered.
    fflush(stdout);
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

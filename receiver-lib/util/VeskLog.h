#pragma once

#include <functional>
#include <string>

#include "LogLimit.h"

// One line on standard error, newline appended. Peer text goes through "%s".
void veskLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One line on standard output (traces).
void veskTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

namespace VeskUtil {

// One call site of VESK_LOG_REPEATABLE or VESK_TRACE_REPEATABLE: a static that lives as long as
// the process. Its fields are guarded by the log's own lock.
struct LogSite {
    LogLimit limit;                // When its lines are written.
    const char* format = nullptr;  // Its format, set at its first line; named in the report.
    LogSite* next = nullptr;       // The site that had its first line before this one.
};

}  // namespace VeskUtil

// veskLog and veskTrace for a line that a peer can repeat, limited by `site` (LogLimit): the
// first lines are written as they are; after lines were left out, the next one written ends
// with " (N more like this left out)".
void veskLogLimited(VeskUtil::LogSite* site, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void veskTraceLimited(VeskUtil::LogSite* site, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// veskLog and veskTrace with a limit of their own for this call site.
#define VESK_LOG_REPEATABLE(...)                   \
    do {                                           \
        static VeskUtil::LogSite veskLogSite;      \
        veskLogLimited(&veskLogSite, __VA_ARGS__); \
    } while (0)
#define VESK_TRACE_REPEATABLE(...)                   \
    do {                                             \
        static VeskUtil::LogSite veskLogSite;        \
        veskTraceLimited(&veskLogSite, __VA_ARGS__); \
    } while (0)

namespace VeskUtil {

// Writes, for every call site with lines left out since its last written one, "Left out N more
// log lines like \"<format>\"", and forgets them. The end of a link calls it.
void ReportLeftOutLogLines();
// Every call site starts again as before its first line (tests, each as a fresh process).
void ResetLogLimits();

// Replaces the standard-error sink (tests capture lines through it); an empty
// function restores standard error. Not to be changed while threads log.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);
// The same for veskTrace's standard-output lines.
void SetTraceSink(LogSink sink);

// Copy of `text` with bytes outside printable ASCII written as \xNN.
std::string EscapeForLog(const std::string& text);

}  // namespace VeskUtil

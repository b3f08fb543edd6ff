#pragma once

#include <functional>
#include <string>

// One line on standard error, newline appended. Peer text goes through "%s".
void veskLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One line on standard output (traces).
void veskTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

namespace VeskUtil {

// Replaces the standard-error sink (tests capture lines through it); an empty
// function restores standard error. Not to be changed while threads log.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);
// The same for veskTrace's standard-output lines.
void SetTraceSink(LogSink sink);

// Copy of `text` with bytes outside printable ASCII written as \xNN.
std::string EscapeForLog(const std::string& text);

}  // namespace VeskUtil

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Captures every veskLog line, and apart from them every veskTrace line, while it lives (RAII
// around VeskUtil::SetLogSink and SetTraceSink).
// Only one capture may be alive at a time; create it before any thread logs and
// destroy it after they have ended. Creating it (and clear) lets every limited call site
// (VESK_LOG_REPEATABLE) start again, as in a fresh process.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // True when some captured line contains `substring`.
    bool contains(const std::string& substring) const;
    // Number of captured lines that contain `substring`.
    size_t count(const std::string& substring) const;
    // Copy of the captured lines, oldest first, without newlines.
    std::vector<std::string> lines() const;
    // Waits until a line contains `substring`; false after `timeout`.
    bool waitFor(const std::string& substring,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    void clear();
    // Also hands every veskLog line to `forward` (empty: to nothing), on the thread that logs
    // it; once this returns, the previous one is no longer called.
    void setForward(std::function<void(const std::string&)> forward);

    // The standard-output lines (veskTrace), oldest first, without newlines.
    std::vector<std::string> traces() const;
    // Number of captured trace lines that contain `substring`.
    size_t traceCount(const std::string& substring) const;

private:
    void append(const std::string& line);
    void appendTrace(const std::string& line);

    mutable std::mutex mLock;                // Guards mLines.
    mutable std::condition_variable mAdded;  // Signalled for every new line.
    std::vector<std::string> mLines;         // Captured lines, oldest first.
    std::vector<std::string> mTraces;        // Captured trace lines, oldest first.
    std::mutex mForwardLock;                 // Guards mForward; held while it runs.
    std::function<void(const std::string&)> mForward;
};

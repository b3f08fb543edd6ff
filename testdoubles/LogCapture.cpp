#include "LogCapture.h"

#include "VeskLog.h"

LogCapture::LogCapture() {
    VeskUtil::ResetLogLimits();
    VeskUtil::SetLogSink([this](const std::string& line) { append(line); });
    VeskUtil::SetTraceSink([this](const std::string& line) { appendTrace(line); });
}

LogCapture::~LogCapture() {
    VeskUtil::SetTraceSink(VeskUtil::LogSink());
    VeskUtil::SetLogSink(VeskUtil::LogSink());
}

void LogCapture::appendTrace(const std::string& line) {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mTraces.push_back(line);
    }
    mAdded.notify_all();
}

std::vector<std::string> LogCapture::traces() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mTraces;
}

size_t LogCapture::traceCount(const std::string& substring) const {
    std::lock_guard<std::mutex> hold(mLock);
    size_t n = 0;
    for (const std::string& line : mTraces) {
        if (line.find(substring) != std::string::npos) ++n;
    }
    return n;
}

void LogCapture::append(const std::string& line) {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mLines.push_back(line);
    }
    mAdded.notify_all();
    std::lock_guard<std::mutex> hold(mForwardLock);
    if (mForward) mForward(line);
}

void LogCapture::setForward(std::function<void(const std::string&)> forward) {
    std::lock_guard<std::mutex> hold(mForwardLock);
    mForward = std::move(forward);
}

bool LogCapture::contains(const std::string& substring) const {
    return count(substring) > 0;
}

size_t LogCapture::count(const std::string& substring) const {
    std::lock_guard<std::mutex> hold(mLock);
    size_t n = 0;
    for (const std::string& line : mLines) {
        if (line.find(substring) != std::string::npos) ++n;
    }
    return n;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mLines;
}

bool LogCapture::waitFor(const std::string& substring, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mLock);
    return mAdded.wait_for(hold, timeout, [&] {
        for (const std::string& line : mLines) {
            if (line.find(substring) != std::string::npos) return true;
        }
        return false;
    });
}

void LogCapture::clear() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mLines.clear();
        mTraces.clear();
    }
    VeskUtil::ResetLogLimits();
}

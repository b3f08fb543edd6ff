#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Every callback the test head unit receives, as one line each, in arrival order.
// Thread-safe: the reader, writer and ping timer threads all report here.
class HeadUnitEvents {
public:
    struct Event {
        double atMs = 0;     // Since construction.
        std::string source;  // "controller", "video", ...
        std::string text;
    };

    // `sink` sees each event as it arrives (may be empty).
    explicit HeadUnitEvents(std::function<void(const Event&)> sink = nullptr);

    void add(const std::string& source, const std::string& text);
    std::vector<Event> events() const;
    // Events whose "source: text" contains `needle`.
    size_t count(const std::string& needle) const;
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) const;

private:
    const std::chrono::steady_clock::time_point mStart;  // Origin of atMs.
    const std::function<void(const Event&)> mSink;       // Called under mLock, in order.
    mutable std::mutex mLock;                            // Guards mEvents.
    mutable std::condition_variable mAdded;              // Signalled per event.
    std::vector<Event> mEvents;                          // Oldest first.
};

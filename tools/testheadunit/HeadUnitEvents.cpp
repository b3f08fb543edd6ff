/*
 * Keeps a time-stamped log that several threads append to and a test can query or block on. add()
 * stores an event, passes it to the sink and wakes waiters. count() and waitFor() search the whole
 * log, so an event that arrived before the wait began also counts.
 */
#include "HeadUnitEvents.h"

#include <algorithm>

HeadUnitEvents::HeadUnitEvents(std::function<void(const Event&)> sink)
    : mStart(std::chrono::steady_clock::now()), mSink(std::move(sink)) {}

void HeadUnitEvents::add(const std::string& source, const std::string& text) {
    Event event;
    event.atMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mStart)
                     .count();
    event.source = source;
    event.text = text;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.push_back(event);
        // Running the sink under the lock keeps its order equal to the log's; a sink must not call
        // back into this object, which would lock mLock twice.
        if (mSink) mSink(event);
    }
    mAdded.notify_all();
}

std::vector<HeadUnitEvents::Event> HeadUnitEvents::events() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mEvents;
}

namespace {

bool matches(const HeadUnitEvents::Event& e, const std::string& needle) {
    // The needle may span the separator: "video: setup" matches source "video" with text "setup
    // for codec 3; accepted".
    return (e.source + ": " + e.text).find(needle) != std::string::npos;
}

}  // namespace

size_t HeadUnitEvents::count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mLock);
    return static_cast<size_t>(std::count_if(mEvents.begin(), mEvents.end(),
                                             [&](const Event& e) { return matches(e, needle); }));
}

bool HeadUnitEvents::waitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mLock);
    return mAdded.wait_for(lock, timeout, [&] {
        return std::any_of(mEvents.begin(), mEvents.end(),
                           [&](const Event& e) { return matches(e, needle); });
    });
}

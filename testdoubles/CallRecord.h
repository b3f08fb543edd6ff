#pragma once

#include <mutex>
#include <string>
#include <vector>

// The calls a recording double saw, one line of text each, so tests compare whole calls.
// Thread-safe.
class CallRecord {
public:
    void add(const std::string& line);
    // Lines since the last take, oldest first; forgets them.
    std::vector<std::string> take();

private:
    std::mutex mLock;                 // Guards mLines.
    std::vector<std::string> mLines;  // Oldest first.
};

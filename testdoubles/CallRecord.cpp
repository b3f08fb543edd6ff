/*
 * Appends lines under a lock and empties the list by swapping, so each line is taken once.
 */
#include "CallRecord.h"

void CallRecord::add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mLock);
    mLines.push_back(line);
}

std::vector<std::string> CallRecord::take() {
    std::lock_guard<std::mutex> hold(mLock);
    std::vector<std::string> out;
    out.swap(mLines);
    return out;
}

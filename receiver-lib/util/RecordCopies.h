#pragma once

#include <cstddef>
#include <vector>

// One host record per entry of a repeated message field, in order, each filled by `copy`
// (entry, record*). The vector owns the records for the callback that gets them.
template <typename Record, typename Entries, typename Copy>
std::vector<Record> copyAll(const Entries& entries, Copy copy) {
    std::vector<Record> records(static_cast<size_t>(entries.size()));
    for (int i = 0; i < entries.size(); ++i) copy(entries.Get(i), &records[static_cast<size_t>(i)]);
    return records;
}

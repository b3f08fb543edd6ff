/*
 * Cuts an H.264 Annex B stream into decoder configuration and one chunk per picture. nalUnits()
 * finds the units by their start codes, and splitH264AccessUnits() groups them in a single pass,
 * copying them with start codes included. For SPS, PPS, IDR slice, SEI and two slices of one
 * picture, the configuration is SPS and PPS, and the access units are the IDR slice and the SEI
 * with both slices.
 */
#include "H264AccessUnits.h"

#include <cstdint>

namespace testphone {

namespace {

struct NalUnit {
    size_t begin;  // First byte of its start code.
    size_t end;    // One past its last byte.
    uint8_t type;  // nal_unit_type.
    bool firstSliceOfPicture;
};

// Start code at `at` (00 00 01 or 00 00 00 01): its length, else 0.
size_t startCodeAt(const std::string& s, size_t at) {
    if (at + 3 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1) return 3;
    if (at + 4 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 0 && s[at + 3] == 1) {
        return 4;
    }
    return 0;
}

std::vector<NalUnit> nalUnits(const std::string& s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        size_t n = startCodeAt(s, i);
        if (n == 0) continue;
        starts.push_back(i);
        // Together with the loop's own step this lands just behind the start code, so the tail of
        // a 4-byte code is not found again as a 3-byte one.
        i += n - 1;
    }
    std::vector<NalUnit> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        NalUnit unit;
        unit.begin = starts[k];
        unit.end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        size_t header = unit.begin + startCodeAt(s, unit.begin);
        // A start code with no byte behind it has no header to read and is dropped.
        if (header >= unit.end) continue;
        // The low five bits hold the type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR slice).
        unit.type = static_cast<uint8_t>(s[header]) & 0x1f;
        const bool slice = unit.type == 1 || unit.type == 5;
        // first_mb_in_slice is ue(v): 0 is the single bit 1.
        unit.firstSliceOfPicture = slice && header + 1 < unit.end &&
                                   (static_cast<uint8_t>(s[header + 1]) & 0x80) != 0;
        units.push_back(unit);
    }
    return units;
}

}  // namespace

bool splitH264AccessUnits(const std::string& annexB, H264AccessUnits* out) {
    out->codecConfig.clear();
    out->accessUnits.clear();
    std::vector<NalUnit> units = nalUnits(annexB);
    size_t pendingBegin = std::string::npos;  // Non-slice units waiting for their picture.
    bool seenPicture = false;
    for (const NalUnit& unit : units) {
        const bool slice = unit.type == 1 || unit.type == 5;
        // Ahead of the first picture only SPS and PPS are kept; other units are dropped.
        if (!seenPicture && !slice) {
            if (unit.type == 7 || unit.type == 8) {
                out->codecConfig += annexB.substr(unit.begin, unit.end - unit.begin);
            }
            continue;
        }
        if (!slice) {
            // Later non-slice units, parameter sets included, go to the next slice, which copies
            // from the first of them onwards.
            if (pendingBegin == std::string::npos) pendingBegin = unit.begin;
            continue;
        }
        size_t begin = pendingBegin != std::string::npos ? pendingBegin : unit.begin;
        pendingBegin = std::string::npos;
        // The second condition lets a stream begin in the middle of a picture and ensures back()
        // has an element below.
        if (unit.firstSliceOfPicture || !seenPicture) {
            out->accessUnits.push_back(annexB.substr(begin, unit.end - begin));
        } else {
            out->accessUnits.back() += annexB.substr(begin, unit.end - begin);
        }
        seenPicture = true;
    }
    // Non-slice units left over at the end belong to no picture and are not output.
    return !out->accessUnits.empty();
}

}  // namespace testphone

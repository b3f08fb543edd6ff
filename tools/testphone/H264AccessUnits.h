#pragma once

#include <string>
#include <vector>

namespace testphone {

// An H.264 Annex-B stream cut the way a phone sends it: the stream's leading parameter
// sets as codec configuration, then one access unit per coded picture (start codes kept).
struct H264AccessUnits {
    std::string codecConfig;               // SPS and PPS ahead of the first picture.
    std::vector<std::string> accessUnits;  // In stream order.
};

// Splits `annexB`; false when it holds no coded picture. A new access unit begins at every
// slice whose first_mb_in_slice is 0, together with the non-slice units just before it.
bool splitH264AccessUnits(const std::string& annexB, H264AccessUnits* out);

}  // namespace testphone

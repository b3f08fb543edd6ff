#pragma once

#include <cstdint>
#include <deque>

namespace libmiravo {

// One video resolution offered to the phone, with the visible area of the display inside it.
struct PlayerResolution {
    int32_t tlx;  // Top-left corner of the visible area, in video pixels.
    int32_t tly;
    int32_t brx;  // Bottom-right corner.
    int32_t bry;
    int32_t width;  // Video resolution.
    int32_t height;
    int32_t widthMargin;   // Pixels left blank across, both sides together.
    int32_t heightMargin;  // Pixels left blank down.
};

// A display of x by y pixels centred in a video of cx by cy; margins never negative.
PlayerResolution calculateClipped(int x, int y, int cx, int cy);

// The resolutions offered for a display of width by height pixels, in offering order: the
// display-fitted one first when the display fits a row of the table, 800 x 480 last.
std::deque<PlayerResolution> videoResolutions(int width, int height);

// vesk::VideoCodecResolutionType of a resolution by its width; 0 for a width none has.
int videoResolutionType(int width);

// Pixel aspect ratio times 10^4: physical ratio over pixel ratio. 10000 (square pixels)
// when a size is 0.
unsigned int getWidthHeightRatio(unsigned int width, unsigned int height, int physicalWidth,
                                 int physicalHeight);

}  // namespace libmiravo

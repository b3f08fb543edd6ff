/*
 * Chooses the video resolutions for a display and works out where the display lies inside them.
 * videoResolutions picks a table row by orientation and size, and calculateClipped turns that row
 * into a visible area with margins. The type lookup and the pixel aspect ratio are separate
 * calculations on plain numbers. No state is kept, so the calls may come in any order.
 */
#include "VideoGeometry.h"

#include <algorithm>

#include "HostInput.h"
#include "VeskLog.h"

namespace libmiravo {

namespace {

// One row: a display of up to maxWidth across (more than the previous row's) and at most
// maxHeight down gets video of videoWidth by videoHeight.
struct ResolutionRow {
    int minWidth;
    int maxWidth;
    int maxHeight;
    int videoWidth;
    int videoHeight;
};

// Width ranges do not overlap, so at most one row matches. Displays wider than 1920 still get 1920
// x 1080 video.
const ResolutionRow kLandscape[] = {
    {801, 1280, 720, 1280, 720},
    {1281, 1920, 1080, 1920, 1080},
    {1921, 2560, 1440, 1920, 1080},
    {2561, 3840, 2160, 1920, 1080},
};

const ResolutionRow kPortrait[] = {
    {481, 720, 1280, 720, 1280},
    {721, 1080, 1920, 1080, 1920},
    {1081, 1440, 2560, 1080, 1920},
    {1441, 2160, 3840, 1080, 1920},
};

}  // namespace

PlayerResolution calculateClipped(int x, int y, int cx, int cy) {
    // A 1024 x 600 display in 1280 x 720 gives mx 128 and my 60: the visible area runs from (128,
    // 60) to (1152, 660), with margins of 256 and 120. A display larger than the video gives a
    // negative half, which becomes 0. An odd difference is rounded down, so the visible area is
    // then one pixel larger than the display.
    const int mx = std::max((cx - x) / 2, 0);
    const int my = std::max((cy - y) / 2, 0);
    const PlayerResolution r{mx, my, cx - mx, cy - my, cx, cy, 2 * mx, 2 * my};
    veskLog(
        "calculateClipped: x %d, y %d, cx %d, cy %d, res w %d, res h %d, res tlx %d, res tly "
        "%d, res brx %d, res bry %d",
        x, y, cx, cy, r.width, r.height, r.tlx, r.tly, r.brx, r.bry);
    return r;
}

std::deque<PlayerResolution> videoResolutions(int width, int height) {
    std::deque<PlayerResolution> list;
    list.push_back({0, 0, 800, 480, 800, 480, 0, 0});
    // A square display counts as landscape.
    const bool landscape = width >= height;
    const ResolutionRow* rows = landscape ? kLandscape : kPortrait;
    // The count must match the rows of both tables.
    for (int i = 0; i < 4; ++i) {
        const ResolutionRow& row = rows[i];
        // A 1280 x 800 display fits no row: it is too tall for the first and too narrow for the
        // others, so only 800 x 480 is offered.
        if (width >= row.minWidth && width <= row.maxWidth && height <= row.maxHeight) {
            list.push_front(calculateClipped(width, height, row.videoWidth, row.videoHeight));
            break;
        }
    }
    return list;
}

// Width alone is enough because no landscape width in the list is also a portrait width; passing a
// height would pick the wrong entry, as 720 and 1080 are portrait widths here.
int videoResolutionType(int width) {
    switch (width) {
        case 800:
            return 1;
        case 1280:
            return 2;
        case 1920:
            return 3;
        case 2560:
            return 4;
        case 3840:
            return 5;
        case 720:
            return 6;
        case 1080:
            return 7;
        case 1440:
            return 8;
        case 2160:
            return 9;
        default:
            return 0;
    }
}

unsigned int getWidthHeightRatio(unsigned int width, unsigned int height, int physicalWidth,
                                 int physicalHeight) {
    if (width == 0 || height == 0 || physicalWidth == 0 || physicalHeight == 0) {
        veskLog(
            "width height ratio of a zero size (w %u, h %u, physical w %d, h %d): square "
            "pixels",
            width, height, physicalWidth, physicalHeight);
        return 10000;
    }
    // Divided as doubles, since integer division would turn 1280 / 720 into 1.
    const double ratio = static_cast<double>(width) / static_cast<double>(height);
    const double physical =
        static_cast<double>(physicalWidth) / static_cast<double>(physicalHeight);
    veskLog("width height ratio, w %d, h %d, ratio %f, ratio E4 %d", static_cast<int>(width),
            static_cast<int>(height), ratio, truncToInt32(ratio * 10000));
    veskLog("physical width height ratio, w %d, h %d, ratio %f, ratio E4 %d", physicalWidth,
            physicalHeight, physical, truncToInt32(physical * 10000));
    // 800 x 400 pixels on a 150 x 100 panel give 1.5 / 2 * 10000 = 7500: each pixel is narrower
    // than it is tall.
    const double other = physical / ratio * 10000;
    // Out-of-range values would make the conversion undefined.
    unsigned int result = 0;
    // Too large a value is capped at the unsigned maximum; a negative one, from a single negative
    // physical size, stays 0.
    if (other >= 4294967295.0) {
        result = 4294967295u;
    } else if (other > 0) {
        result = static_cast<unsigned int>(other);
    }
    veskLog("other ratio %d", static_cast<int>(result));
    return result;
}

}  // namespace libmiravo

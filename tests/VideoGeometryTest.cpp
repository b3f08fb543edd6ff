/*
 * Checks how a display size is fitted into standard video frame sizes, using fixed tables of
 * inputs and results. Rectangles are turned into one line of text first, so a failed comparison
 * shows corners, frame size and margins together. The same text form serves the list of offered
 * resolutions and the single clipping calculation below it. The last two tests check plain number
 * results: the type for a frame width, and the pixel aspect ratio scaled by 10000.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VideoGeometry.h"

using libmiravo::PlayerResolution;

namespace {

// The order is top left corner, bottom right corner, frame size, then total margins. The expected
// strings in this file depend on it.
std::string describe(const PlayerResolution& r) {
    return std::to_string(r.tlx) + "," + std::to_string(r.tly) + " " + std::to_string(r.brx) + "," +
           std::to_string(r.bry) + " " + std::to_string(r.width) + "x" + std::to_string(r.height) +
           " margins " + std::to_string(r.widthMargin) + "," + std::to_string(r.heightMargin);
}

std::vector<std::string> offered(int width, int height) {
    std::vector<std::string> out;
    for (const PlayerResolution& r : libmiravo::videoResolutions(width, height)) {
        out.push_back(describe(r));
    }
    return out;
}

const char* const k800 = "0,0 800,480 800x480 margins 0,0";

TEST(VideoGeometryTest, ResolutionTableOffersTheFittedRowFirstAnd800x480Last) {
    struct Case {
        int width;
        int height;
        std::vector<std::string> expected;
    };
    // For 1024x600 in a 1280x720 frame the differences are 256 and 120. Half of each gives the
    // corner 128,60, and the far corner is 1280-128, 720-60, or 1152,660. For 801x480 the width
    // difference 479 is halved to 239, so the margin is 478 and the right edge 1280-239 = 1041.
    // Displays larger than 1920x1080 that still fit a row get the full frame with no margins.
    const Case cases[] = {
        // Landscape bands.
        {1280, 720, {"0,0 1280,720 1280x720 margins 0,0", k800}},
        {1024, 600, {"128,60 1152,660 1280x720 margins 256,120", k800}},
        {801, 480, {"239,120 1041,600 1280x720 margins 478,240", k800}},
        {1281, 720, {"319,180 1601,900 1920x1080 margins 638,360", k800}},
        {1920, 1080, {"0,0 1920,1080 1920x1080 margins 0,0", k800}},
        {2000, 1200, {"0,0 1920,1080 1920x1080 margins 0,0", k800}},
        {2560, 1440, {"0,0 1920,1080 1920x1080 margins 0,0", k800}},
        {3840, 2160, {"0,0 1920,1080 1920x1080 margins 0,0", k800}},
        // Fits no row: too narrow, too tall for its row, too wide.
        {800, 480, {k800}},
        {1280, 721, {k800}},
        {3841, 2160, {k800}},
        // Portrait bands.
        {600, 1024, {"60,128 660,1152 720x1280 margins 120,256", k800}},
        {720, 1280, {"0,0 720,1280 720x1280 margins 0,0", k800}},
        {1080, 1920, {"0,0 1080,1920 1080x1920 margins 0,0", k800}},
        {1440, 2560, {"0,0 1080,1920 1080x1920 margins 0,0", k800}},
        {2160, 3840, {"0,0 1080,1920 1080x1920 margins 0,0", k800}},
        {480, 800, {k800}},
        {720, 1281, {k800}},
        {2161, 3840, {k800}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(c.expected, offered(c.width, c.height));
    }
}

TEST(VideoGeometryTest, ClippingCentresTheDisplayAndTruncatesOddDifferences) {
    EXPECT_EQ("128,60 1152,660 1280x720 margins 256,120",
              describe(libmiravo::calculateClipped(1024, 600, 1280, 720)));
    // A difference of 257 leaves 128 on each side: one pixel less than the difference.
    EXPECT_EQ("128,60 1152,660 1280x720 margins 256,120",
              describe(libmiravo::calculateClipped(1023, 600, 1280, 720)));
    // The display is larger than the frame in both directions. The negative differences count as
    // zero margins, so the corners stay inside the frame.
    EXPECT_EQ("0,0 1280,720 1280x720 margins 0,0",
              describe(libmiravo::calculateClipped(1400, 800, 1280, 720)));
}

TEST(VideoGeometryTest, ResolutionTypeByWidth) {
    // Both arrays are read by the same index. The portrait widths 720 to 2160 have types of their
    // own, and 1024, which is no frame width, gives 0.
    const int widths[] = {800, 1280, 1920, 2560, 3840, 720, 1080, 1440, 2160, 1024};
    const int types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    for (size_t i = 0; i < sizeof(widths) / sizeof(widths[0]); ++i) {
        EXPECT_EQ(types[i], libmiravo::videoResolutionType(widths[i])) << widths[i];
    }
}

TEST(VideoGeometryTest, PixelAspectRatio) {
    struct Case {
        unsigned int width, height;
        int physicalWidth, physicalHeight;
        unsigned int expected;
    };
    // The result is physicalWidth * height * 10000 / (width * physicalHeight), with the fraction
    // dropped. For the first row, 196 * 720 / (1280 * 112) is 0.984375, which gives 9843; for the
    // third, 300 * 500 / (1000 * 100) gives 15000.
    const Case cases[] = {
        {1280, 720, 196, 112, 9843},  // The defaults.
        {1024, 600, 2048, 1200, 10000},
        {1000, 500, 300, 100, 15000},
        // A zero size gives square pixels instead of a division by zero.
        {0, 720, 196, 112, 10000},
        {1280, 0, 196, 112, 10000},
        {1280, 720, 0, 112, 10000},
        {1280, 720, 196, 0, 10000},
        // Negative physical sizes (from unsigned values past INT_MAX) never wrap.
        {1280, 720, -196, 112, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " of " +
                     std::to_string(c.physicalWidth) + "x" + std::to_string(c.physicalHeight));
        EXPECT_EQ(c.expected, libmiravo::getWidthHeightRatio(c.width, c.height, c.physicalWidth,
                                                             c.physicalHeight));
    }
}

}  // namespace

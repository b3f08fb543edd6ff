/*
 * Runs the host input conversions against fixed tables: host keys, media actions and knob actions
 * to key codes, touch points from panel to video coordinates, and doubles to 32-bit integers. Each
 * table row is one call with its expected result, and SCOPED_TRACE puts the row's name into a
 * failure message. The conversions get all their input as arguments, so the rows can be reordered
 * or extended freely.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "HostInput.h"

using namespace libmiravo;

namespace {

// What one host action sends, in one table for keys, media and knob.
struct MapCase {
    const char* name;
    char kind;           // 'k' host key, 'm' media action, 'n' knob action.
    int value;           // Host key, media or knob action.
    unsigned int delta;  // Knob only.
    bool rotate;         // Knob: a rotation.
    // Signed because a left rotation is negative; for key codes the test casts it to unsigned
    // before comparing.
    int expected;        // Key code, or the rotation.
    // Compared for media and knob rows only, since hostKeyCode returns nothing but a code. A row
    // with false here expects code 0.
    bool known;
};

// Host keys without a mapping pass through unchanged (19 gives 19), while unknown media and knob
// actions give 0 with known false. A left turn negates the delta: 3 becomes -3, and 2^31 becomes
// exactly the smallest int32_t, a value whose positive counterpart does not fit.
const MapCase kMapCases[] = {
    {"key home", 'k', 0, 0, false, 3, true},
    {"key back", 'k', 1, 0, false, 4, true},
    {"key call", 'k', 2, 0, false, 5, true},
    {"key end call", 'k', 3, 0, false, 6, true},
    {"key search", 'k', 4, 0, false, 84, true},
    {"key voice assist", 'k', 5, 0, false, 231, true},
    {"key media", 'k', 6, 0, false, 65537, true},
    {"key navigation", 'k', 7, 0, false, 65538, true},
    {"key telephone", 'k', 8, 0, false, 65540, true},
    {"key 19 unmapped", 'k', 19, 0, false, 19, true},
    {"key 9 unmapped", 'k', 9, 0, false, 9, true},
    {"media play", 'm', 0, 0, false, 126, true},
    {"media pause", 'm', 1, 0, false, 127, true},
    {"media play pause", 'm', 2, 0, false, 85, true},
    {"media next", 'm', 3, 0, false, 87, true},
    {"media previous", 'm', 4, 0, false, 88, true},
    {"media rewind", 'm', 5, 0, false, 89, true},
    {"media fast forward", 'm', 6, 0, false, 90, true},
    {"media stop", 'm', 7, 0, false, 86, true},
    {"media 9 unknown", 'm', 9, 0, false, 0, false},
    {"media -1 unknown", 'm', -1, 0, false, 0, false},
    {"knob left turn 3", 'n', 0, 3, true, -3, true},
    {"knob right turn 3", 'n', 1, 3, true, 3, true},
    {"knob left turn 2^31", 'n', 0, 0x80000000u, true, std::numeric_limits<int32_t>::min(), true},
    {"knob dpad left", 'n', 2, 1, false, 21, true},
    {"knob dpad right", 'n', 3, 1, false, 22, true},
    {"knob dpad up", 'n', 4, 1, false, 19, true},
    {"knob dpad down", 'n', 5, 1, false, 20, true},
    {"knob center", 'n', 6, 1, false, 23, true},
    {"knob home", 'n', 7, 1, false, 3, true},
    {"knob back", 'n', 8, 1, false, 4, true},
    {"knob menu", 'n', 9, 1, false, 82, true},
    {"knob up left", 'n', 10, 1, false, 268, true},
    {"knob down left", 'n', 11, 1, false, 269, true},
    {"knob up right", 'n', 12, 1, false, 270, true},
    {"knob down right", 'n', 13, 1, false, 271, true},
    {"knob 14 unknown", 'n', 14, 1, false, 0, false},
};

TEST(HostInputTest, KeyMediaAndKnobMaps) {
    for (const MapCase& c : kMapCases) {
        SCOPED_TRACE(c.name);
        switch (c.kind) {
            case 'k':
                EXPECT_EQ(hostKeyCode(static_cast<unsigned int>(c.value)),
                          static_cast<unsigned int>(c.expected));
                break;
            case 'm': {
                // Starts as the opposite of the expected flag, so the check below passes only if
                // mediaKeyCode writes it in both the known and the unknown case.
                bool known = !c.known;
                EXPECT_EQ(mediaKeyCode(c.value, &known), static_cast<unsigned int>(c.expected));
                EXPECT_EQ(known, c.known);
                break;
            }
            default: {
                const KnobStep step = knobStep(c.value, c.delta);
                EXPECT_EQ(step.rotate, c.rotate);
                EXPECT_EQ(step.known, c.known);
                // A step carries either a rotation or a key code; only the member that belongs to
                // the row's kind is compared.
                if (c.rotate) {
                    EXPECT_EQ(step.delta, c.expected);
                } else {
                    EXPECT_EQ(step.keyCode, static_cast<unsigned int>(c.expected));
                }
            }
        }
    }
}

struct TouchCase {
    const char* name;
    TouchGeometry geometry;
    unsigned int x, y;
    bool accepted;
    unsigned int outX, outY;
};

// Leaves cropping, margins and touch offsets at the defaults of TouchGeometry; withMargins and
// withOffsets set those on a copy.
TouchGeometry geometry(uint32_t screenW, uint32_t screenH, uint32_t displayW, uint32_t displayH,
                       uint32_t videoW, uint32_t videoH) {
    TouchGeometry g;
    g.screenWidth = screenW;
    g.screenHeight = screenH;
    g.displayWidth = displayW;
    g.displayHeight = displayH;
    g.videoWidth = videoW;
    g.videoHeight = videoH;
    return g;
}

TouchGeometry withMargins(TouchGeometry g, bool cropping, uint32_t mw, uint32_t mh) {
    g.cropping = cropping;
    g.videoWidthMargin = mw;
    g.videoHeightMargin = mh;
    return g;
}

TouchGeometry withOffsets(TouchGeometry g, uint32_t tx, uint32_t ty) {
    g.touchX = tx;
    g.touchY = ty;
    return g;
}

// Has to stay above kTouchCases: both are built at run time in order of definition, and the table
// copies this value.
const TouchGeometry kDefault = geometry(1280, 720, 1280, 720, 1280, 720);

// The point is scaled to the video size: 960 of 1920 becomes 640 of 1280. Margins and offsets are
// then visible as subtractions: 720 - 100 = 620 and 740 - 100 = 640. With offset 50, y 10 wraps to
// a huge unsigned value and fails the bound check.
const TouchCase kTouchCases[] = {
    {"defaults: identity", kDefault, 640, 360, true, 640, 360},
    {"panel 1080p to 720p", geometry(1920, 1080, 1280, 720, 1280, 720), 960, 540, true, 640, 360},
    {"bound is inclusive", kDefault, 1280, 720, true, 1280, 720},
    {"beyond the video width", geometry(1280, 720, 1280, 720, 1280, 720), 1281, 10, false, 0, 0},
    {"display to a larger video", geometry(800, 480, 800, 480, 1280, 720), 800, 480, true, 1280,
     720},
    {"cropping on: height margin taken off", withMargins(kDefault, true, 0, 100), 640, 720, true,
     640, 620},
    {"cropping off: margins ignored", withMargins(kDefault, false, 0, 100), 640, 720, true, 640,
     720},
    {"cropping on: width margin", withMargins(kDefault, true, 160, 0), 1280, 0, true, 1120, 0},
    {"y 0 is 0 whatever the offset", withOffsets(kDefault, 0, 50), 10, 0, true, 10, 0},
    {"y below the offset wraps and is dropped", withOffsets(kDefault, 0, 50), 10, 10, false, 0, 0},
    {"x below the offset wraps and is dropped", withOffsets(kDefault, 50, 0), 10, 10, false, 0, 0},
    {"offsets subtracted", withOffsets(kDefault, 100, 50), 740, 410, true, 640, 360},
    {"huge scale clamps and drops", geometry(1, 1, 1280, 720, 1280, 720), 4000000, 1, false, 0, 0},
};

TEST(HostInputTest, TouchTransform) {
    for (const TouchCase& c : kTouchCases) {
        SCOPED_TRACE(c.name);
        // Arbitrary start values that no accepted row expects, so outputs left unwritten would
        // show up. For dropped points the outputs are not compared.
        unsigned int x = 12345;
        unsigned int y = 12345;
        EXPECT_EQ(transformTouch(c.geometry, c.x, c.y, &x, &y), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(x, c.outX);
            EXPECT_EQ(y, c.outY);
        }
    }
}

// Conversion cuts toward zero, so -1.9 gives -1 and not -2. Values outside the range, such as
// 1e12, stop at the nearest limit; a plain cast of those or of NaN would be undefined behaviour.
TEST(HostInputTest, TruncationClampsAndMapsNanToZero) {
    EXPECT_EQ(truncToInt32(1.9), 1);
    EXPECT_EQ(truncToInt32(-1.9), -1);
    EXPECT_EQ(truncToInt32(1e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(truncToInt32(-1e12), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(truncToInt32(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace

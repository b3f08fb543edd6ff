#pragma once

#include <cstdint>

namespace libmiravo {

// Host key (0 home ... 8 telephone) to the key code sent; any other value is sent unchanged.
unsigned int hostKeyCode(unsigned int key);

// Media action (0 play ... 7 stop) to its key code; 0 (unknown) with `known` false otherwise.
unsigned int mediaKeyCode(int action, bool* known);

// What one knob action sends: a rotation, or a key press and release.
struct KnobStep {
    bool rotate = false;  // Rotation by `delta`; else one press and release of `keyCode`.
    int delta = 0;        // Signed steps.
    unsigned int keyCode = 0;
    bool known = true;  // False: the action had no entry, key code 0 is sent.
};
KnobStep knobStep(int action, unsigned int delta);

// The values the touch transform reads from the configuration.
struct TouchGeometry {
    uint32_t displayWidth = 1280;  // W
    uint32_t displayHeight = 720;  // H
    uint32_t screenWidth = 1280;   // SW: range of touch x
    uint32_t screenHeight = 720;   // SH: range of touch y
    uint32_t touchX = 0;           // TX: offset subtracted from x
    uint32_t touchY = 0;           // TY
    bool cropping = true;
    uint32_t videoWidth = 1280;      // VW: chosen video size
    uint32_t videoHeight = 720;      // VH
    uint32_t videoWidthMargin = 0;   // MW
    uint32_t videoHeightMargin = 0;  // MH
};

// Panel point to video point: touch range to display area, display area to the video (less
// its margins when cropping). False when the result lies beyond the full video size.
bool transformTouch(const TouchGeometry& geometry, unsigned int x, unsigned int y,
                    unsigned int* outX, unsigned int* outY);

// Truncation toward zero into 32 bits: beyond the range clamps to the nearest limit, NaN is 0.
int32_t truncToInt32(double value);

}  // namespace libmiravo

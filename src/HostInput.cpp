/*
 * Maps numeric key, media and knob actions to protocol key codes, and converts touch points from
 * the panel's range to the video's. Nothing here keeps state: the tables are constant and the
 * geometry comes in with each call. transformTouch runs each axis through scaleAxis, which scales
 * twice and cuts to a whole number after each step with truncToInt32.
 */
#include "HostInput.h"

#include <cmath>
#include <limits>

#include "protos.pb.h"

namespace libmiravo {

unsigned int hostKeyCode(unsigned int key) {
    // The host key is the index, so the order of the entries must not change.
    static const unsigned int kCodes[] = {
        vesk::KEYCODE_HOME,    vesk::KEYCODE_BACK,       vesk::KEYCODE_CALL,
        vesk::KEYCODE_ENDCALL, vesk::KEYCODE_SEARCH,     vesk::KEYCODE_VOICE_ASSIST,
        vesk::KEYCODE_MEDIA,   vesk::KEYCODE_NAVIGATION, vesk::KEYCODE_TEL,
    };
    return key < sizeof(kCodes) / sizeof(kCodes[0]) ? kCodes[key] : key;
}

unsigned int mediaKeyCode(int action, bool* known) {
    static const unsigned int kCodes[] = {
        vesk::KEYCODE_MEDIA_PLAY,         vesk::KEYCODE_MEDIA_PAUSE,
        vesk::KEYCODE_MEDIA_PLAY_PAUSE,   vesk::KEYCODE_MEDIA_NEXT,
        vesk::KEYCODE_MEDIA_PREVIOUS,     vesk::KEYCODE_MEDIA_REWIND,
        vesk::KEYCODE_MEDIA_FAST_FORWARD, vesk::KEYCODE_MEDIA_STOP,
    };
    *known = action >= 0 && action < static_cast<int>(sizeof(kCodes) / sizeof(kCodes[0]));
    return *known ? kCodes[action] : static_cast<unsigned int>(vesk::KEYCODE_UNKNOWN);
}

KnobStep knobStep(int action, unsigned int delta) {
    static const unsigned int kKeys[] = {
        vesk::KEYCODE_DPAD_LEFT,      vesk::KEYCODE_DPAD_RIGHT,    vesk::KEYCODE_DPAD_UP,
        vesk::KEYCODE_DPAD_DOWN,      vesk::KEYCODE_DPAD_CENTER,   vesk::KEYCODE_HOME,
        vesk::KEYCODE_BACK,           vesk::KEYCODE_MENU,          vesk::KEYCODE_DPAD_UP_LEFT,
        vesk::KEYCODE_DPAD_DOWN_LEFT, vesk::KEYCODE_DPAD_UP_RIGHT, vesk::KEYCODE_DPAD_DOWN_RIGHT,
    };
    KnobStep step;
    // Reads the unsigned argument as signed: 0xFFFFFFFF is one step of -1.
    const int32_t steps = static_cast<int32_t>(delta);
    // Both actions rotate and 0 reverses the sign: a delta of 3 gives -3 for action 0 and 3 for
    // action 1.
    if (action == 0 || action == 1) {
        step.rotate = true;
        // Negation in unsigned arithmetic: -(-2^31) stays -2^31 instead of overflowing.
        step.delta = action == 0 ? static_cast<int32_t>(0u - delta) : steps;
        return step;
    }
    // Presses start at action 2, the first table entry; the twelve entries end at action 13.
    const int index = action - 2;
    step.known = index >= 0 && index < static_cast<int>(sizeof(kKeys) / sizeof(kKeys[0]));
    step.keyCode = step.known ? kKeys[index] : static_cast<unsigned int>(vesk::KEYCODE_UNKNOWN);
    return step;
}

// Casting NaN or an out-of-range double to an integer is undefined, so these cases are settled
// before the cast. NaN needs its own test because it fails both comparisons.
int32_t truncToInt32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

namespace {

// One axis: offset removed (wrapping), touch range to display, display to video.
int32_t scaleAxis(unsigned int value, uint32_t offset, uint32_t display, uint32_t range,
                  uint32_t video) {
    // A value below the offset wraps to a huge number: 5 with offset 10 gives 4294967291, which in
    // the default geometry ends beyond the video and is refused.
    const double difference = static_cast<double>(static_cast<uint32_t>(value - offset));
    const double toDisplay = static_cast<double>(display) / static_cast<double>(range);
    // Value 512 with range 1024 and display 1280 gives 640; a video size of 800 then turns this
    // into 400.
    const int32_t t = truncToInt32(difference * toDisplay);
    // The signed reading makes margins larger than the video give a negative factor.
    const double toVideo =
        static_cast<double>(static_cast<int32_t>(video)) / static_cast<double>(display);
    return truncToInt32(static_cast<double>(t) * toVideo);
}

}  // namespace

bool transformTouch(const TouchGeometry& g, unsigned int x, unsigned int y, unsigned int* outX,
                    unsigned int* outY) {
    const uint32_t videoWidth = g.cropping ? g.videoWidth - g.videoWidthMargin : g.videoWidth;
    const uint32_t videoHeight = g.cropping ? g.videoHeight - g.videoHeightMargin : g.videoHeight;
    const int32_t mappedX = scaleAxis(x, g.touchX, g.displayWidth, g.screenWidth, videoWidth);
    // A y of 0 skips the offset, which would otherwise wrap it.
    const int32_t mappedY =
        y == 0 ? 0 : scaleAxis(y, g.touchY, g.displayHeight, g.screenHeight, videoHeight);
    // As unsigned, a negative coordinate becomes large, so one comparison covers both ends. The
    // limit itself passes, and the outputs stay untouched on refusal.
    if (static_cast<uint32_t>(mappedX) > g.videoWidth ||
        static_cast<uint32_t>(mappedY) > g.videoHeight) {
        return false;
    }
    *outX = static_cast<uint32_t>(mappedX);
    *outY = static_cast<uint32_t>(mappedY);
    return true;
}

}  // namespace libmiravo

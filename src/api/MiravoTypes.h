#pragma once

namespace libmiravo {

// Connection state reported to ISessionListener::onStateChanged; an int on the interface.
enum class State : int {
    Disconnect = 0,
    Connecting = 1,
    Connected = 2,
};

// Accessory kind for IMiravo::start.
enum ConnectType {
    ConnectUsb = 0,  // Refused: this build has no USB accessory.
    ConnectWifi = 1,
};

// IMiravo::sendTouchEvent.
enum TouchAction {
    TouchDown = 0,
    TouchUp = 1,
    TouchMove = 2,
};

// IMiravo::sendMediaEvent: one media key press and release each.
enum MediaAction {
    MediaPlay = 0,
    MediaPause = 1,
    MediaPlayPause = 2,
    MediaNext = 3,
    MediaPrevious = 4,
    MediaRewind = 5,
    MediaFastForward = 6,
    MediaStop = 7,
};

// IMiravo::sendKnobEvent: a rotation by the delta, or one key press and release.
enum KnobAction {
    KnobRotateLeft = 0,
    KnobRotateRight = 1,
    KnobLeft = 2,
    KnobRight = 3,
    KnobUp = 4,
    KnobDown = 5,
    KnobCenter = 6,
    KnobHome = 7,
    KnobBack = 8,
    KnobMenu = 9,
    KnobUpLeft = 10,
    KnobDownLeft = 11,
    KnobUpRight = 12,
    KnobDownRight = 13,
};

}  // namespace libmiravo

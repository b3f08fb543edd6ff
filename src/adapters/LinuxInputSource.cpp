#include "LinuxInputSource.h"

#include <vector>

#include "IInputSourceCallbacks.h"
#include "MonotonicClock.h"
#include "input.pb.h"
#include "protos.pb.h"

namespace libmiravo {

// Logs the phone's input feedback.
class InputSourceCallbacks : public IInputSourceCallbacks {
public:
    void onInputFeedback(const vesk::InputFeedback& feedback) override {
        VESK_LOG_REPEATABLE("on input feed back: %d", static_cast<int>(feedback.event()));
    }
};

namespace {

// One clock for every report, so their timestamps can be compared; wall-clock changes do not
// disturb it.
uint64_t nowMs() {
    return static_cast<uint64_t>(VeskUtil::MonotonicClock::GetCurrentMonoTimeMs());
}

}  // namespace

const std::set<int>& LinuxInputSource::supportedKeycodes() {
    // Never destroyed: a run may still read it while the process exits.
    static const std::set<int>* const codes = new std::set<int>{
        vesk::KEYCODE_ROTARY_CONTROLLER,
        vesk::KEYCODE_ENTER,
        vesk::KEYCODE_DPAD_UP,
        vesk::KEYCODE_DPAD_DOWN,
        vesk::KEYCODE_DPAD_LEFT,
        vesk::KEYCODE_DPAD_RIGHT,
        vesk::KEYCODE_DPAD_CENTER,
        vesk::KEYCODE_DPAD_UP_LEFT,
        vesk::KEYCODE_DPAD_DOWN_LEFT,
        vesk::KEYCODE_DPAD_UP_RIGHT,
        vesk::KEYCODE_DPAD_DOWN_RIGHT,
        vesk::KEYCODE_NAVIGATION,
        vesk::KEYCODE_TEL,
        vesk::KEYCODE_MEDIA,
        vesk::KEYCODE_MENU,
        vesk::KEYCODE_BACK,
        vesk::KEYCODE_HOME,
        vesk::KEYCODE_MEDIA_PLAY,
        vesk::KEYCODE_MEDIA_PAUSE,
        vesk::KEYCODE_MEDIA_PLAY_PAUSE,
        vesk::KEYCODE_MEDIA_PREVIOUS,
        vesk::KEYCODE_MEDIA_NEXT,
        vesk::KEYCODE_MEDIA_STOP,
        vesk::KEYCODE_MEDIA_REWIND,
        vesk::KEYCODE_MEDIA_FAST_FORWARD,
        vesk::KEYCODE_MEDIA_CLOSE,
        vesk::KEYCODE_MEDIA_EJECT,
        vesk::KEYCODE_VOICE_ASSIST,
        vesk::KEYCODE_SEARCH,
        vesk::KEYCODE_CALL,
        vesk::KEYCODE_ENDCALL,
    };
    return *codes;
}

LinuxInputSource::LinuxInputSource(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId,
                                   unsigned int screenWidth, unsigned int screenHeight)
    : EndpointAdapter(receiver, makeEndpoint<InputSource>(*receiver, serviceId)),
      mScreenWidth(screenWidth),
      mScreenHeight(screenHeight) {
    mCallbacks = std::make_shared<InputSourceCallbacks>();
}

LinuxInputSource::~LinuxInputSource() = default;

bool LinuxInputSource::init() {
    veskLog("Creating new input source...");
    mEndpoint->setInputValue5(0);
    mEndpoint->registerCallbacks(mCallbacks);
    mEndpoint->registerKeycodes(supportedKeycodes());
    mEndpoint->registerFeedbackEvents({vesk::FEEDBACK_SELECT, vesk::FEEDBACK_FOCUS_CHANGE,
                                       vesk::FEEDBACK_DRAG_SELECT, vesk::FEEDBACK_DRAG_START,
                                       vesk::FEEDBACK_DRAG_END});
    // This size sets the coordinate range for sendTouchEvent, which passes x and y on unchanged;
    // the caller has to scale to it.
    mEndpoint->registerTouchScreen(static_cast<int>(mScreenWidth), static_cast<int>(mScreenHeight),
                                   vesk::CAPACITIVE, false);
    return registerEndpoint();
}

// Reports one edge only: a full key press takes a call with down true and another with down false.
// The code is not checked against supportedKeycodes.
void LinuxInputSource::sendKeyEvent(unsigned int code, bool down) {
    veskLog("KEY EVENT: %d, %d", static_cast<int>(code), down ? 1 : 0);
    // A missing endpoint and a non-zero result from the report end in the same log line.
    if (!mEndpoint || mEndpoint->reportKey(nowMs(), code, down, 0) != 0) {
        veskLog("Error reporting key event!");
    }
}

void LinuxInputSource::sendTouchEvent(unsigned int x, unsigned int y, int action) {
    // The lists hold one entry each, matching the pointer count of 1: a touch at 120, 45 is sent
    // as id {0}, x {120}, y {45}. Unlike keys and turns, touches are logged only when they fail.
    if (!mEndpoint || mEndpoint->reportTouch(nowMs(), 1, {0}, {x}, {y}, action, 0) != 0) {
        veskLog("Error reporting touch event!");
    }
}

void LinuxInputSource::sendRotateEvent(int delta) {
    veskLog("ROTATE EVENT: %d", delta);
    // The turn goes out as a relative report under the rotary key code, which is also among the
    // declared codes. The sign of delta is kept, so -2 is sent as -2.
    if (!mEndpoint ||
        mEndpoint->reportRelative(nowMs(), vesk::KEYCODE_ROTARY_CONTROLLER, delta) != 0) {
        veskLog("Error reporting rotate event!");
    }
}

void LinuxInputSource::shutdown() {
    release("Input source shut down.");
}

}  // namespace libmiravo

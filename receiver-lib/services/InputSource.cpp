#include "InputSource.h"

#include "MessageRoutes.h"
#include "VeskLog.h"
#include "input.pb.h"
#include "protos.pb.h"

InputSource::InputSource(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router) {}

void InputSource::registerCallbacks(const std::shared_ptr<IInputSourceCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

void InputSource::registerKeycodes(const std::set<int>& keycodes) {
    mSupportedKeycodes = keycodes;
}

int InputSource::registerTouchScreen(int width, int height, int type, bool flag) {
    // The type is checked before any field is written, so a refused call leaves an earlier
    // declaration as it was. A later valid call replaces the earlier one.
    if (!vesk::TouchScreenType_IsValid(type)) {
        veskLog("Touch screen type %d is not valid", type);
        return vesk::STATUS_INVALID_INPUT;
    }
    mTouchScreenWidth = width;
    mTouchScreenHeight = height;
    mTouchScreenType = type;
    mTouchScreenFlag = flag;
    mTouchScreenDeclared = true;
    return vesk::STATUS_SUCCESS;
}

void InputSource::registerTouchPad(int width, int height, bool flag3, int value4, int value5,
                                   bool flag6, bool flag7, int uiSensitivity) {
    mTouchPadWidth = width;
    mTouchPadHeight = height;
    mTouchPadFlag3 = flag3;
    mTouchPadValue4 = value4;
    mTouchPadValue5 = value5;
    mTouchPadFlag6 = flag6;
    mTouchPadFlag7 = flag7;
    mTouchPadUiSensitivity.store(uiSensitivity);
    mTouchPadDeclared = true;
}

int InputSource::registerFeedbackEvents(const std::set<int>& events) {
    // The whole set is checked before it is stored, so one invalid event leaves the previous set
    // in force.
    for (int event : events) {
        if (!vesk::FeedbackEvent_IsValid(event)) {
            veskLog("Feedback event %d is not valid", event);
            return vesk::STATUS_INVALID_INPUT;
        }
    }
    mSupportedFeedbackEvents = events;
    return vesk::STATUS_SUCCESS;
}

void InputSource::setInputValue5(int value) {
    mInputValue5 = value;
    // The separate flag tells a configured 0 from a value that was never set.
    mInputValue5Present = true;
}

void InputSource::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    vesk::InputSourceService* input = service->mutable_input_source_service();
    for (int keycode : mSupportedKeycodes) input->add_keycodes_supported(keycode);
    if (mTouchScreenDeclared) {
        vesk::InputSourceService_TouchScreen* screen = input->add_touchscreen();
        screen->set_width(mTouchScreenWidth);
        screen->set_height(mTouchScreenHeight);
        screen->set_type(static_cast<vesk::TouchScreenType>(mTouchScreenType));
        screen->set_touchscreen_flag_4(mTouchScreenFlag);
    }
    if (mTouchPadDeclared) {
        vesk::InputSourceService_TouchPad* pad = input->add_touchpad();
        pad->set_width(mTouchPadWidth);
        pad->set_height(mTouchPadHeight);
        pad->set_touchpad_flag_3(mTouchPadFlag3);
        pad->set_touchpad_value_4(mTouchPadValue4);
        pad->set_touchpad_value_5(mTouchPadValue5);
        pad->set_touchpad_flag_6(mTouchPadFlag6);
        pad->set_touchpad_flag_7(mTouchPadFlag7);
        // Read at this moment, so an updateTouchPadUiSensitivity call made earlier decides the
        // value announced here.
        pad->set_ui_sensitivity(mTouchPadUiSensitivity.load());
    }
    if (mInputValue5Present) input->set_input_value_5(static_cast<uint32_t>(mInputValue5));
    for (int event : mSupportedFeedbackEvents) {
        // The cast can't produce an unknown enum value, because registerFeedbackEvents refuses
        // those.
        input->add_feedback_events_supported(static_cast<vesk::FeedbackEvent>(event));
    }
}

// A new incoming message type needs an entry here as well as its handler; routeMessage makes no
// choice of its own.
const Route<InputSource> InputSource::kRoutes[] = {
    route<&InputSource::handleKeyBindingRequest>(vesk::INPUT_MESSAGE_KEY_BINDING_REQUEST),
    route<&InputSource::handleInputFeedback>(vesk::INPUT_MESSAGE_INPUT_FEEDBACK),
};

int InputSource::routeMessage(uint8_t channel, uint16_t type,
                              const std::shared_ptr<IoBuffer>& message) {
    return dispatch(*this, kRoutes, channel, type, message);
}

// Binding is all or nothing. With keycodes 3 and 4 supported, a request for 3 and 9 is refused and
// the former bindings stay. A later request for 3 alone replaces them, so 4 is no longer bound. An
// empty request succeeds and unbinds everything.
int InputSource::handleKeyBindingRequest(const vesk::KeyBindingRequest& request) {
    int status = vesk::STATUS_SUCCESS;
    for (int keycode : request.keycodes()) {
        if (mSupportedKeycodes.count(keycode) == 0) status = vesk::STATUS_KEYCODE_NOT_BOUND;
    }
    if (status == vesk::STATUS_SUCCESS) {
        // The new set is built before the lock is taken, so reporting threads wait only for the
        // swap. It is also declared before the guard, so the old keycodes are freed after the lock
        // is released.
        std::set<int> bound(request.keycodes().begin(), request.keycodes().end());
        std::lock_guard<std::mutex> lock(mBoundLock);
        mBoundKeycodes.swap(bound);
    }
    vesk::KeyBindingResponse response;
    response.set_status(status);
    // Sent after the swap, so that once the phone hears of success, reports for these keys already
    // pass isBound.
    sendMessage(vesk::INPUT_MESSAGE_KEY_BINDING_RESPONSE, response);
    // A refusal travels in the response; the routing result stays success because the request
    // itself was handled.
    return vesk::STATUS_SUCCESS;
}

int InputSource::handleInputFeedback(const vesk::InputFeedback& feedback) {
    if (mSupportedFeedbackEvents.count(feedback.event()) == 0) {
        return vesk::STATUS_UNEXPECTED_MESSAGE;
    }
    if (!mCallbacks) {
        VESK_LOG_REPEATABLE("Input feedback %d with no callbacks registered", feedback.event());
        return vesk::STATUS_INTERNAL_ERROR;
    }
    mCallbacks->onInputFeedback(feedback);
    return vesk::STATUS_SUCCESS;
}

bool InputSource::isBound(int keycode) const {
    // The lock covers the lookup alone and is not held while a report is built and sent.
    std::lock_guard<std::mutex> lock(mBoundLock);
    return mBoundKeycodes.count(keycode) != 0;
}

int InputSource::reportKey(uint64_t timestamp, uint32_t keycode, bool down, uint32_t metaState) {
    return sendKey(timestamp, keycode, down, false, metaState);
}

int InputSource::reportKeyLongPress(uint64_t timestamp, uint32_t keycode, uint32_t metaState) {
    // Goes out as a key that is down with the long press flag set. No release follows from here;
    // that takes a reportKey call with down false.
    return sendKey(timestamp, keycode, true, true, metaState);
}

int InputSource::sendKey(uint64_t timestamp, uint32_t keycode, bool down, bool longPress,
                         uint32_t metaState) {
    // The bound set holds int, so the keycode is converted for the lookup only; the report carries
    // the unsigned value.
    if (!isBound(static_cast<int>(keycode))) return vesk::STATUS_KEYCODE_NOT_BOUND;
    vesk::InputReport report;
    vesk::KeyEvent_Key* key = report.mutable_key_event()->add_keys();
    key->set_keycode(keycode);
    key->set_down(down);
    key->set_metastate(metaState);
    key->set_longpress(longPress);
    sendInputReport(timestamp, &report);
    return vesk::STATUS_SUCCESS;
}

int InputSource::reportRelative(uint64_t timestamp, uint32_t keycode, int32_t delta) {
    // Movements need a bound keycode just as keys do. The delta is then sent as given, so -2 stays
    // -2.
    if (!isBound(static_cast<int>(keycode))) return vesk::STATUS_KEYCODE_NOT_BOUND;
    vesk::InputReport report;
    vesk::RelativeEvent_Rel* entry = report.mutable_relative_event()->add_entries();
    entry->set_keycode(keycode);
    entry->set_delta(delta);
    sendInputReport(timestamp, &report);
    return vesk::STATUS_SUCCESS;
}

int InputSource::reportAbsolute(uint64_t timestamp, uint32_t keycode, int32_t value) {
    if (!isBound(static_cast<int>(keycode))) return vesk::STATUS_KEYCODE_NOT_BOUND;
    vesk::InputReport report;
    vesk::AbsoluteEvent_Abs* entry = report.mutable_absolute_event()->add_entries();
    entry->set_keycode(keycode);
    entry->set_value(value);
    sendInputReport(timestamp, &report);
    return vesk::STATUS_SUCCESS;
}

int InputSource::reportTouch(uint64_t timestamp, int pointerCount,
                             const std::vector<uint32_t>& pointerIds,
                             const std::vector<uint32_t>& xs, const std::vector<uint32_t>& ys,
                             int action, int actionIndex) {
    if (!mTouchScreenDeclared) return vesk::STATUS_INVALID_INPUT;
    return sendTouchReport(timestamp, &vesk::InputReport::mutable_touch_event, pointerCount,
                           pointerIds, xs, ys, action, actionIndex);
}

int InputSource::reportTouchPad(uint64_t timestamp, int pointerCount,
                                const std::vector<uint32_t>& pointerIds,
                                const std::vector<uint32_t>& xs, const std::vector<uint32_t>& ys,
                                int action, int actionIndex) {
    if (!mTouchPadDeclared) return vesk::STATUS_INVALID_INPUT;
    return sendTouchReport(timestamp, &vesk::InputReport::mutable_touchpad_event, pointerCount,
                           pointerIds, xs, ys, action, actionIndex);
}

int InputSource::sendTouchReport(uint64_t timestamp, TouchEventField field, int pointerCount,
                                 const std::vector<uint32_t>& pointerIds,
                                 const std::vector<uint32_t>& xs, const std::vector<uint32_t>& ys,
                                 int action, int actionIndex) {
    vesk::InputReport report;
    // The member pointer selects the touch screen or touch pad event, and calling it creates that
    // part of the report. If filling it fails, the local report is dropped and nothing partial is
    // sent.
    int status = populateTouchEvent((report.*field)(), pointerCount, pointerIds, xs, ys, action,
                                    actionIndex);
    if (status != vesk::STATUS_SUCCESS) return status;
    sendInputReport(timestamp, &report);
    return vesk::STATUS_SUCCESS;
}

int InputSource::populateTouchEvent(vesk::TouchEvent* event, int pointerCount,
                                    const std::vector<uint32_t>& pointerIds,
                                    const std::vector<uint32_t>& xs,
                                    const std::vector<uint32_t>& ys, int action, int actionIndex) {
    if (!vesk::PointerAction_IsValid(action)) {
        veskLog("Touch action %d is not valid", action);
        return vesk::STATUS_INVALID_INPUT;
    }
    // A negative count becomes 0, as converting -1 to size_t directly would give a huge number.
    // The event then carries an action and no pointers.
    const size_t count = pointerCount > 0 ? static_cast<size_t>(pointerCount) : 0;
    // The arrays may be longer than the count but not shorter: a count of 2 with 3 ids, 2 x and 2
    // y values sends the first two pointers, while a single y value is refused before any pointer
    // is added.
    if (count > pointerIds.size() || count > xs.size() || count > ys.size()) {
        veskLog("Touch pointer count %d exceeds the %zu ids, %zu x and %zu y values", pointerCount,
                pointerIds.size(), xs.size(), ys.size());
        return vesk::STATUS_INVALID_INPUT;
    }
    for (size_t i = 0; i < count; ++i) {
        vesk::TouchEvent_Pointer* pointer = event->add_pointers();
        pointer->set_x(xs[i]);
        pointer->set_y(ys[i]);
        pointer->set_pointer_id(pointerIds[i]);
    }
    event->set_action_index(static_cast<uint32_t>(actionIndex));
    event->set_action(static_cast<vesk::PointerAction>(action));
    return vesk::STATUS_SUCCESS;
}

void InputSource::sendInputReport(uint64_t timestamp, vesk::InputReport* report) {
    // The timestamp is set here for every kind of report. Nothing is returned, so success from a
    // report method means the input passed its checks and was handed to sendMessage, not that the
    // phone received it.
    report->set_timestamp(timestamp);
    sendMessage(vesk::INPUT_MESSAGE_INPUT_REPORT, *report);
}

int InputSource::updateTouchPadUiSensitivity(int sensitivity) {
    // Both ends of the range count: 1 and 10 are accepted, 0 and 11 refused. The value is only
    // stored, and reaches the phone when addDiscoveryInfo next runs.
    if (!mTouchPadDeclared || sensitivity < 1 || sensitivity > 10) {
        return vesk::STATUS_INVALID_INPUT;
    }
    mTouchPadUiSensitivity.store(sensitivity);
    return vesk::STATUS_SUCCESS;
}

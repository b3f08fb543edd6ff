#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "IInputSourceCallbacks.h"
#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"

namespace vesk {
class InputFeedback;
class InputReport;
class KeyBindingRequest;
class TouchEvent;
}  // namespace vesk

// Endpoint of the input service: advertises the touch surfaces, key codes and feedback
// events, sends input reports, answers key binding and hands input feedback to the host.
// Configure (register*) before registering with the router; the report operations may
// then be called from any thread.
class InputSource : public ProtocolEndpointBase {
public:
    InputSource(uint8_t serviceId, IMessageRouter* router);

    void registerCallbacks(const std::shared_ptr<IInputSourceCallbacks>& callbacks);
    void registerKeycodes(const std::set<int>& keycodes);
    // -20 and nothing declared when `type` is not a vesk::TouchScreenType value.
    int registerTouchScreen(int width, int height, int type, bool flag);
    void registerTouchPad(int width, int height, bool flag3, int value4, int value5, bool flag6,
                          bool flag7, int uiSensitivity);
    // -20 and the set unchanged when a member is not a vesk::FeedbackEvent value.
    int registerFeedbackEvents(const std::set<int>& events);
    void setInputValue5(int value);

    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;
    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;

    // 0 when handed to the channel, -18 when the key code is not bound.
    int reportKey(uint64_t timestamp, uint32_t keycode, bool down, uint32_t metaState);
    int reportKeyLongPress(uint64_t timestamp, uint32_t keycode, uint32_t metaState);
    int reportRelative(uint64_t timestamp, uint32_t keycode, int32_t delta);
    int reportAbsolute(uint64_t timestamp, uint32_t keycode, int32_t value);

    // The first `pointerCount` entries of the three arrays form the pointers (none for a
    // count of 0 or less). -20 without the declared surface, for an action that is not a
    // vesk::PointerAction value, or when a count exceeds an array's size.
    int reportTouch(uint64_t timestamp, int pointerCount, const std::vector<uint32_t>& pointerIds,
                    const std::vector<uint32_t>& xs, const std::vector<uint32_t>& ys, int action,
                    int actionIndex);
    int reportTouchPad(uint64_t timestamp, int pointerCount,
                       const std::vector<uint32_t>& pointerIds, const std::vector<uint32_t>& xs,
                       const std::vector<uint32_t>& ys, int action, int actionIndex);

    // -20 without a touch pad or outside 1..10; the value reaches the next discovery.
    int updateTouchPadUiSensitivity(int sensitivity);
    bool isBound(int keycode) const;

private:
    // Mutable accessor of the report's touch screen or touch pad event.
    using TouchEventField = vesk::TouchEvent* (vesk::InputReport::*)();

    int sendKey(uint64_t timestamp, uint32_t keycode, bool down, bool longPress,
                uint32_t metaState);
    void sendInputReport(uint64_t timestamp, vesk::InputReport* report);
    int sendTouchReport(uint64_t timestamp, TouchEventField field, int pointerCount,
                        const std::vector<uint32_t>& pointerIds, const std::vector<uint32_t>& xs,
                        const std::vector<uint32_t>& ys, int action, int actionIndex);
    static int populateTouchEvent(vesk::TouchEvent* event, int pointerCount,
                                  const std::vector<uint32_t>& pointerIds,
                                  const std::vector<uint32_t>& xs, const std::vector<uint32_t>& ys,
                                  int action, int actionIndex);
    int handleKeyBindingRequest(const vesk::KeyBindingRequest& request);
    int handleInputFeedback(const vesk::InputFeedback& feedback);

    static const Route<InputSource> kRoutes[];  // Input message types to handlers.

    bool mTouchScreenDeclared = false;  // Gates reportTouch and the touch screen entry.
    int32_t mTouchScreenWidth = 0;      // Touch screen descriptor width.
    int32_t mTouchScreenHeight = 0;     // Touch screen descriptor height.
    int32_t mTouchScreenType = 0;       // vesk::TouchScreenType, valid once declared.
    bool mTouchScreenFlag = false;      // touchscreen_flag_4.
    bool mTouchPadDeclared = false;     // Gates the touch pad operations and entry.
    int32_t mTouchPadWidth = 0;         // Touch pad descriptor width.
    int32_t mTouchPadHeight = 0;        // Touch pad descriptor height.
    bool mTouchPadFlag3 = false;        // touchpad_flag_3.
    int32_t mTouchPadValue4 = 0;        // touchpad_value_4.
    int32_t mTouchPadValue5 = 0;        // touchpad_value_5.
    bool mTouchPadFlag6 = false;        // touchpad_flag_6.
    bool mTouchPadFlag7 = false;        // touchpad_flag_7.
    std::atomic<int32_t> mTouchPadUiSensitivity{0};  // Host threads write, discovery reads.
    bool mInputValue5Present = false;                // input_value_5 is advertised.
    int32_t mInputValue5 = 0;                        // input_value_5.
    std::set<int> mSupportedKeycodes;                // Advertised; the limit of every key binding.
    mutable std::mutex mBoundLock;                   // Guards mBoundKeycodes.
    std::set<int> mBoundKeycodes;                    // Bound by the phone; only these are reported.
    std::set<int> mSupportedFeedbackEvents;  // vesk::FeedbackEvent values passed to the host.
    std::shared_ptr<IInputSourceCallbacks> mCallbacks;  // Shared with the host.
};

#pragma once

namespace vesk {
class InputFeedback;
}

// Host handler of the phone's input feedback.
class IInputSourceCallbacks {
public:
    virtual ~IInputSourceCallbacks() = default;
    // Reader thread; only for declared feedback events. `feedback` lives for the call only.
    virtual void onInputFeedback(const vesk::InputFeedback& feedback) = 0;
};

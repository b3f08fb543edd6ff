#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "EndpointAdapter.h"
#include "InputSource.h"

namespace libmiravo {

class InputSourceCallbacks;

// The head unit's input: one capacitive touch screen of the configured size, 31 key codes
// and the five feedback events declared on the input endpoint; key presses, touches and
// rotary turns sent as input reports stamped in monotonic milliseconds. The send
// operations run on host threads and the touch reader thread; the endpoint serialises.
class LinuxInputSource : public EndpointAdapter<InputSource, InputSourceCallbacks> {
public:
    // The declared key codes, ascending (vesk::KeyCode values).
    static const std::set<int>& supportedKeycodes();

    LinuxInputSource(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId,
                     unsigned int screenWidth, unsigned int screenHeight);
    ~LinuxInputSource() override;

    bool init() override;
    void sendKeyEvent(unsigned int code, bool down);
    // One pointer, id 0, at video coordinates; `action` a vesk::PointerAction value.
    void sendTouchEvent(unsigned int x, unsigned int y, int action);
    void sendRotateEvent(int delta);
    void shutdown() override;
    const char* name() const override { return "input source"; }

private:
    const unsigned int mScreenWidth;   // Touch screen width declared.
    const unsigned int mScreenHeight;  // Touch screen height declared.
};

}  // namespace libmiravo

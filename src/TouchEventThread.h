#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "MiravoTypes.h"
#include "Thread.h"

namespace libmiravo {

// One touch point the reader reports.
struct TouchReport {
    unsigned int x = 0;
    unsigned int y = 0;
    TouchAction action = TouchDown;
};

// Reduces evdev absolute-position and key events to one touch point: a press is reported as
// down at the first position with both coordinates, later changes while pressed as moves,
// the release (and any change after it) as up. Pure; one per reader run.
class TouchEventReducer {
public:
    // Applies one event; true with `out` filled when a report is due.
    bool apply(uint16_t type, uint16_t code, int32_t value, TouchReport* out);

private:
    int32_t mX = -1;          // Last absolute x; -1 until received.
    int32_t mY = -1;          // Last absolute y.
    int32_t mKey = -1;        // Key state from EV_KEY: 1 pressed, 0 released.
    int32_t mReportedX = -1;  // Values of the last report.
    int32_t mReportedY = -1;
    int32_t mReportedKey = -1;
};

// Reads the head unit's own touch panel (a Linux evdev device) on its own thread and hands
// every touch change to the handler. Started and stopped by MiravoImpl (screen in and out,
// connection up and torn down); start and stop are serialised.
class TouchEventThread : public Thread {
public:
    using Handler = std::function<void(const TouchReport& report)>;

    // `handler` runs on the reader thread.
    explicit TouchEventThread(Handler handler);
    ~TouchEventThread() override;

    // Nothing when `enabled` is false or a reader runs; otherwise reads `device` until stop,
    // end of file or a read error.
    void start(bool enabled, const std::string& device);
    // Ends the reader (at once, through the wake-up socket), joins it and closes the wake-up
    // socket; also after the reader ended by itself. Not from the handler.
    void stop();

protected:
    void run() override;

private:
    // Events in `bytes` (whole ones only; a partial tail is kept for the next read).
    void consume(TouchEventReducer* reducer, const uint8_t* bytes, size_t length);

    const Handler mHandler;
    std::mutex mControl;             // Serialises start and stop.
    std::string mDevice;             // Device of the current run; written before it starts.
    std::atomic<bool> mQuit{false};  // Set by stop: the loop ends.
    std::atomic<int> mWakeFd{-1};    // Local wake-up socket of the current run; -1 none.
};

}  // namespace libmiravo

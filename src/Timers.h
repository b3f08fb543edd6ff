#pragma once

#include <map>
#include <memory>
#include <string>

#include "Timer.h"

namespace libmiravo {

class MiravoImpl;

// The five timers of the public object and their handlers; each handler runs on its
// timer's thread and calls back into the owner.
class Timers final : public ITimerCallback {
public:
    static constexpr unsigned int kMonitor = 43761;      // 1 s: the phone's connection is gone.
    static constexpr unsigned int kDelayStop = 43762;    // 1.5 s once: USB connect check.
    static constexpr unsigned int kShutdown = 43763;     // 10 ms once: shutdown.
    static constexpr unsigned int kConnTimeout = 43764;  // Once: the phone never streamed.
    static constexpr unsigned int kTest = 43765;         // 500 ms: debug marker files.

    // Marker files, in the order they are looked at, in the configured folder.
    static constexpr const char* kStopMarker = "mv_stop";
    static constexpr const char* kTouchMarker = "touch_debug";
    static constexpr const char* kRestartMarker = "restart_acc";

    explicit Timers(MiravoImpl* owner);
    ~Timers();
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    // `periodMs` 0 keeps the timer's own period. Unknown ids do nothing.
    void startTimer(unsigned int id, unsigned int periodMs = 0);
    // Waits for a handler in progress on another thread: never with a lock the handlers take.
    void stopTimer(unsigned int id);
    bool isRunning(unsigned int id) const;

    void onTimer(unsigned int id) override;

private:
    void onMonitorTimer();
    void onDelayStopTimer();
    void onShutdownTimer();
    void onConnTimeoutTimer();
    void onTestTimer();

    MiravoImpl* const mOwner;                                // Not owned; owns this object.
    std::map<unsigned int, std::unique_ptr<Timer>> mTimers;  // Owned; fixed after construction.
};

}  // namespace libmiravo

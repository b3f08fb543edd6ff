#pragma once

#include <map>
#include <memory>
#include <string>

#include "MiravoSettings.h"
#include "MiravoTypes.h"
#include "Timer.h"

namespace libmiravo {

class IAccessoryCommunication;

// What the timer handlers use of the object that owns the timers (MiravoImpl).
class ITimersOwner {
public:
    // The configuration now: where the debug markers are and whether touches may be injected.
    virtual DebugMarkerSettings debugMarkerSettings() const = 0;
    virtual State getState() = 0;
    // Null before the first start.
    virtual IAccessoryCommunication* accessory() const = 0;
    // A phone is connected to the accessory.
    virtual bool isAccessoryRunning() = 0;
    virtual void shutdown() = 0;
    virtual void stop() = 0;
    virtual void sendTouchEvent(unsigned int x, unsigned int y, TouchAction action,
                                bool fromDevice) = 0;

protected:
    ~ITimersOwner() = default;
};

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

    explicit Timers(ITimersOwner* owner);
    ~Timers();
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    // `periodMs` 0 keeps the timer's own period. Unknown ids do nothing.
    void startTimer(unsigned int id, unsigned int periodMs = 0);
    // Waits for a handler in progress on another thread: never with a lock the handlers take.
    void stopTimer(unsigned int id);
    // Stops every timer and ends its thread (Timer::endThread).
    void endThreads();
    bool isRunning(unsigned int id) const;

    void onTimer(unsigned int id) override;

private:
    void onMonitorTimer();
    void onDelayStopTimer();
    void onShutdownTimer();
    void onConnTimeoutTimer();
    void onTestTimer();

    ITimersOwner* const mOwner;                              // Not owned; owns this object.
    std::map<unsigned int, std::unique_ptr<Timer>> mTimers;  // Owned; fixed after construction.
};

}  // namespace libmiravo

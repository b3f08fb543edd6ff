#include "Timers.h"

#include <unistd.h>

#include "IAccessoryCommunication.h"
#include "VeskLog.h"

namespace libmiravo {

// Before C++17 a static constexpr member needs this definition as soon as a reference is bound to
// it; the in-class value alone does not link.
constexpr unsigned int Timers::kMonitor;
constexpr unsigned int Timers::kDelayStop;
constexpr unsigned int Timers::kShutdown;
constexpr unsigned int Timers::kConnTimeout;
constexpr unsigned int Timers::kTest;
constexpr const char* Timers::kStopMarker;
constexpr const char* Timers::kTouchMarker;
constexpr const char* Timers::kRestartMarker;

namespace {

struct TimerPlan {
    unsigned int id;
    unsigned int periodMs;
    int mode;
};

const TimerPlan kPlans[] = {
    {Timers::kMonitor, 1000, Timer::kRepeating},
    {Timers::kDelayStop, 1500, Timer::kOneShot},
    {Timers::kShutdown, 10, Timer::kOneShot},
    {Timers::kConnTimeout, static_cast<unsigned int>(kDefaultConnectTimeoutMs), Timer::kOneShot},
    {Timers::kTest, 500, Timer::kRepeating},
};

bool markerExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The caller passes its own __LINE__, so the trace points at the branch that found the marker and
// not at this helper.
void markerFound(int line, const char* action) {
    veskTrace("-------MV debug, [%s][%s][%d], %s", "src/MiravoImpl", "onTestTimer", line, action);
}

}  // namespace

Timers::Timers(ITimersOwner* owner) : mOwner(owner) {
    for (const TimerPlan& plan : kPlans) {
        mTimers[plan.id].reset(new Timer(plan.id, plan.periodMs, this, plan.mode));
    }
}

Timers::~Timers() = default;

void Timers::startTimer(unsigned int id, unsigned int periodMs) {
    // find, unlike operator[], does not insert a null entry for an unknown id, which would then be
    // dereferenced.
    const auto found = mTimers.find(id);
    if (found != mTimers.end()) found->second->start(periodMs);
}

void Timers::stopTimer(unsigned int id) {
    const auto found = mTimers.find(id);
    if (found != mTimers.end()) found->second->stop();
}

void Timers::endThreads() {
    for (const auto& timer : mTimers) timer.second->endThread();
}

bool Timers::isRunning(unsigned int id) const {
    const auto found = mTimers.find(id);
    return found != mTimers.end() && found->second->isRunning();
}

void Timers::onTimer(unsigned int id) {
    switch (id) {
        case kMonitor:
            onMonitorTimer();
            break;
        case kDelayStop:
            onDelayStopTimer();
            break;
        case kShutdown:
            onShutdownTimer();
            break;
        case kConnTimeout:
            onConnTimeoutTimer();
            break;
        case kTest:
            onTestTimer();
            break;
        default:
            break;
    }
}

void Timers::onMonitorTimer() {
    // In Disconnect a tick does nothing, so the repeating timer does not ask for a shutdown every
    // second while no phone is there.
    if (mOwner->getState() != State::Disconnect && !mOwner->isAccessoryRunning()) {
        veskLog("Monitor detect Accessory Stop, Shutdown Miravo");
        mOwner->shutdown();
    }
}

void Timers::onDelayStopTimer() {
    IAccessoryCommunication* accessory = mOwner->accessory();
    // No accessory counts as not ready, so in Connecting a null accessory leads to shutdown just
    // as an unready one does.
    const bool ready = accessory != nullptr && accessory->isConnectionReady();
    const State state = mOwner->getState();
    veskLog("delay stop, state = %d, acc connection ready = %d\n", static_cast<int>(state),
            ready ? 1 : 0);
    if (state == State::Connecting && !ready) mOwner->shutdown();
}

void Timers::onShutdownTimer() {
    mOwner->shutdown();
}

void Timers::onConnTimeoutTimer() {
    const State state = mOwner->getState();
    veskLog("mv connect timeout, state %d, shutdown", static_cast<int>(state));
    // Connected is the only state that survives the timeout; Connecting ends here even when the
    // accessory is ready.
    if (state != State::Connected) mOwner->shutdown();
}

void Timers::onTestTimer() {
    const DebugMarkerSettings settings = mOwner->debugMarkerSettings();
    const std::string folder = settings.folder.empty() ? "." : settings.folder;
    const std::string stopMarker = folder + "/" + kStopMarker;
    if (markerExists(stopMarker)) {
        markerFound(__LINE__, "stop mv");
        ::unlink(stopMarker.c_str());
        mOwner->stop();
    }
    if (markerExists(folder + "/" + kTouchMarker)) {
        markerFound(__LINE__, "touch test");
        // Injecting touches is for debugging only.
        if (settings.dprint) {
            mOwner->sendTouchEvent(100, 100, TouchDown, false);
            mOwner->sendTouchEvent(100, 100, TouchUp, false);
        }
    }
    const std::string restartMarker = folder + "/" + kRestartMarker;
    if (markerExists(restartMarker)) {
        markerFound(__LINE__, "restart acc");
        ::unlink(restartMarker.c_str());
        if (IAccessoryCommunication* accessory = mOwner->accessory()) accessory->restart();
    }
}

}  // namespace libmiravo

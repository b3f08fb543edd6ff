#pragma once

#include <string>

#include "navigation_status.pb.h"

// Host handler of the navigation status channel. Every call runs on the reader thread,
// synchronously; references are valid only during the call.
class INavigationStatusCallbacks {
public:
    virtual ~INavigationStatusCallbacks() = default;

    // A vesk::NavigationStatus::NavigationStatusEnum value.
    virtual void navigationStatusCallback(int status) = 0;
    // turnSide 0 when the phone gave none; turnAngle and turnNumber -1 when absent. `road` and
    // `image` are the phone's bytes as they came.
    virtual void navigationNextTurnCallback(const std::string& road, int turnSide, int event,
                                            const std::string& image, int turnAngle,
                                            int turnNumber) = 0;
    // Only with a known display unit; displayDistanceE3 0 when absent.
    virtual void navigationNextTurnDistanceCallback(
        int distance, int timeSeconds, int displayDistanceE3,
        vesk::NavigationNextTurnDistanceEvent_DistanceUnits displayDistanceUnit) = 0;
    // Only for a route with steps or destinations.
    virtual void navigationStateCallback(const vesk::NavigationState& state) { (void)state; }
    // Only when some part of the position is present (an empty part counts).
    virtual void navigationCurrentPositionCallback(
        const vesk::NavigationCurrentPosition& position) {
        (void)position;
    }
};

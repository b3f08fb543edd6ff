#pragma once

#include <string>

class Controller;

// What the test head unit's callbacks may ask of the head unit that runs them.
class IHeadUnitHost {
public:
    virtual ~IHeadUnitHost() = default;
    // Graceful stop of the running link (any thread; several calls are fine).
    virtual void stopLink(const std::string& why) = 0;
    // The running link's controller; valid while a callback runs.
    virtual Controller& controller() = 0;
};

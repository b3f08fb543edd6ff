#pragma once

#include <string>

// The host's record of a device connected to the car.
struct ConnectedDeviceStruct {
    std::string name;  // Device name.
    int id = 0;        // Device id.
};

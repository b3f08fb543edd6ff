#pragma once

#include <cstdint>
#include <string>

// One call of a phone status; strings are the phone's bytes as they came.
struct PhoneCallStruct {
    int state = 0;  // A vesk::PhoneStatus_State value.
    std::string number;
    std::string id;
    std::string numberType;
    int duration = 0;
    std::string thumbnail;
};

// The phone's calls, valid only during the callback; the endpoint owns the array.
struct PhoneStatusStruct {
    PhoneCallStruct* calls = nullptr;  // numCalls records in the phone's order.
    int numCalls = 0;
    uint32_t value2 = 0;
};

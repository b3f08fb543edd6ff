#pragma once

#include <cstdint>
#include <string>

// The phone's playback state; absent fields read as their defaults.
struct MediaPlaybackStatusStruct {
    int state = 1;  // A vesk::MediaPlaybackStatus_State value; STOPPED when absent.
    std::string text2;
    uint32_t value3 = 0;
    bool flag4 = false;
    bool flag5 = false;
    bool flag6 = false;
};

// What the phone plays. The second and third members hold fields 3 and 2, in that order.
struct MediaPlaybackMetadataStruct {
    std::string text1;
    std::string text3;
    std::string text2;
    std::string text4;
    std::string text5;
    uint32_t value6 = 0;
    int32_t value7 = 0;
};

#pragma once

#include <cstdint>
#include <string>

// Records of the media browser's nodes, valid only during the callback; the endpoint owns
// every array. Absent fields read as empty strings and zeros.

struct MediaSourceStruct {
    std::string text1;
    std::string text2;
    std::string text3;
};

struct MediaListStruct {
    std::string text1;
    int type = 0;  // A vesk::MediaList_Type value.
    std::string text3;
    std::string text4;
};

struct MediaSongStruct {
    std::string text1;
    std::string text2;
    std::string text3;
    std::string text4;
};

struct MediaRootNodeStruct {
    std::string text1;
    MediaSourceStruct* sources = nullptr;  // numSources records in the phone's order.
    int numSources = 0;
};

struct MediaSourceNodeStruct {
    MediaSourceStruct source;
    int value2 = 0;
    int value3 = 0;
    MediaListStruct* lists = nullptr;  // numLists records in the phone's order.
    int numLists = 0;
};

struct MediaListNodeStruct {
    MediaListStruct list;
    int value2 = 0;
    int value3 = 0;
    MediaSongStruct* songs = nullptr;  // numSongs records in the phone's order.
    int numSongs = 0;
};

struct MediaSongNodeStruct {
    MediaSongStruct song;
    std::string text2;
    uint32_t value3 = 0;
};

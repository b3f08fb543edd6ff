#pragma once

#include "MediaBrowserStructs.h"

// Host handler of the media browser channel; called on the reader thread, synchronously.
// Records and their arrays live only during the call; copy what you keep.
class IMediaBrowserCallbacks {
public:
    virtual ~IMediaBrowserCallbacks() = default;
    virtual void mediaRootNodeCallback(const MediaRootNodeStruct& node) = 0;
    virtual void mediaSourceNodeCallback(const MediaSourceNodeStruct& node) = 0;
    virtual void mediaListNodeCallback(const MediaListNodeStruct& node) = 0;
    virtual void mediaSongNodeCallback(const MediaSongNodeStruct& node) = 0;
};

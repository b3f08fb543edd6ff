#pragma once

#include <string>

#include "CallRecord.h"
#include "IMediaBrowserCallbacks.h"
#include "IMediaPlaybackStatusCallbacks.h"
#include "INavigationStatusCallbacks.h"
#include "IPhoneStatusCallbacks.h"

// Callbacks of the status endpoints that write each call as one line of text, with every
// argument, so tests compare whole calls: `turn "A" side 2 event 4 image [00 FF] angle 90
// number 2`. Strings appear as given, bytes (image, thumbnail) as hex. Thread-safe.

class NavigationCallRecorder : public INavigationStatusCallbacks, public CallRecord {
public:
    void navigationStatusCallback(int status) override;
    void navigationNextTurnCallback(const std::string& road, int turnSide, int event,
                                    const std::string& image, int turnAngle,
                                    int turnNumber) override;
    void navigationNextTurnDistanceCallback(
        int distance, int timeSeconds, int displayDistanceE3,
        vesk::NavigationNextTurnDistanceEvent_DistanceUnits displayDistanceUnit) override;
    void navigationStateCallback(const vesk::NavigationState& state) override;
    void navigationCurrentPositionCallback(
        const vesk::NavigationCurrentPosition& position) override;
};

class PhoneStatusCallRecorder : public IPhoneStatusCallbacks, public CallRecord {
public:
    void phoneStatusCallback(const PhoneStatusStruct& status) override;
};

class MediaPlaybackCallRecorder : public IMediaPlaybackStatusCallbacks, public CallRecord {
public:
    void mediaPlaybackStatusCallback(const MediaPlaybackStatusStruct& status) override;
    void mediaPlaybackMetadataCallback(const MediaPlaybackMetadataStruct& metadata) override;
};

class MediaBrowserCallRecorder : public IMediaBrowserCallbacks, public CallRecord {
public:
    void mediaRootNodeCallback(const MediaRootNodeStruct& node) override;
    void mediaSourceNodeCallback(const MediaSourceNodeStruct& node) override;
    void mediaListNodeCallback(const MediaListNodeStruct& node) override;
    void mediaSongNodeCallback(const MediaSongNodeStruct& node) override;
};

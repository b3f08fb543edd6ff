/*
 * Turns status callbacks into plain text lines that tests can compare. Each callback builds one
 * line and hands it to add once, even when it carries a list of calls, sources, lists or songs.
 * Small helpers fix the format: text in quotes, numbers in decimal, nested structures in square
 * brackets, and binary data or whole messages as hex. Expected strings in tests depend on this
 * exact spacing and order.
 */
#include "StatusCallRecorders.h"

#include "Hex.h"

namespace {

// Quotes make an empty string visible as "". Quotes inside the text are not escaped.
std::string q(const std::string& s) {
    return "\"" + s + "\"";
}
// Taking long long lets the callers pass ints and plain enums alike, which print as their number.
std::string n(long long v) {
    return std::to_string(v);
}

std::string source(const MediaSourceStruct& s) {
    return "[" + q(s.text1) + " " + q(s.text2) + " " + q(s.text3) + "]";
}
std::string list(const MediaListStruct& l) {
    return "[" + q(l.text1) + " type " + n(l.type) + " " + q(l.text3) + " " + q(l.text4) + "]";
}
std::string song(const MediaSongStruct& s) {
    return "[" + q(s.text1) + " " + q(s.text2) + " " + q(s.text3) + " " + q(s.text4) + "]";
}

}  // namespace

void NavigationCallRecorder::navigationStatusCallback(int status) {
    add("status " + n(status));
}

void NavigationCallRecorder::navigationNextTurnCallback(const std::string& road, int turnSide,
                                                        int event, const std::string& image,
                                                        int turnAngle, int turnNumber) {
    add("turn " + q(road) + " side " + n(turnSide) + " event " + n(event) + " image [" +
        toHex(image) + "] angle " + n(turnAngle) + " number " + n(turnNumber));
}

void NavigationCallRecorder::navigationNextTurnDistanceCallback(
    int distance, int timeSeconds, int displayDistanceE3,
    vesk::NavigationNextTurnDistanceEvent_DistanceUnits displayDistanceUnit) {
    // The unit prints as its enum number: 100, 10, 5000 and unit 1 give "distance 100 time 10 e3
    // 5000 unit 1".
    add("distance " + n(distance) + " time " + n(timeSeconds) + " e3 " + n(displayDistanceE3) +
        " unit " + n(displayDistanceUnit));
}

void NavigationCallRecorder::navigationStateCallback(const vesk::NavigationState& state) {
    // Partial serialization also works when required fields are unset, so an incomplete message is
    // still recorded.
    add("state [" + toHex(state.SerializePartialAsString()) + "]");
}

void NavigationCallRecorder::navigationCurrentPositionCallback(
    const vesk::NavigationCurrentPosition& position) {
    add("position [" + toHex(position.SerializePartialAsString()) + "]");
}

void PhoneStatusCallRecorder::phoneStatusCallback(const PhoneStatusStruct& status) {
    std::string line = "phone value2 " + n(status.value2) + " calls " + n(status.numCalls);
    // The loop trusts numCalls, so the array must hold at least that many entries. With 0 the line
    // ends after "calls 0".
    for (int i = 0; i < status.numCalls; ++i) {
        const PhoneCallStruct& c = status.calls[i];
        line += " [state " + n(c.state) + " number " + q(c.number) + " id " + q(c.id) + " type " +
                q(c.numberType) + " duration " + n(c.duration) + " thumbnail [" +
                toHex(c.thumbnail) + "]]";
    }
    add(line);
}

void MediaPlaybackCallRecorder::mediaPlaybackStatusCallback(const MediaPlaybackStatusStruct& s) {
    // The three flags are joined without spaces: 1, 0, 1 reads "flags 101".
    add("status state " + n(s.state) + " " + q(s.text2) + " value3 " + n(s.value3) + " flags " +
        n(s.flag4) + n(s.flag5) + n(s.flag6));
}

void MediaPlaybackCallRecorder::mediaPlaybackMetadataCallback(
    const MediaPlaybackMetadataStruct& m) {
    // Members in their declared order.
    add("metadata " + q(m.text1) + " " + q(m.text3) + " " + q(m.text2) + " " + q(m.text4) + " " +
        q(m.text5) + " value6 " + n(m.value6) + " value7 " + n(m.value7));
}

void MediaBrowserCallRecorder::mediaRootNodeCallback(const MediaRootNodeStruct& node) {
    std::string line = "root " + q(node.text1) + " sources " + n(node.numSources);
    // The count is printed ahead of the entries, so an empty node still yields a line ending in
    // "sources 0".
    for (int i = 0; i < node.numSources; ++i) line += " " + source(node.sources[i]);
    add(line);
}

void MediaBrowserCallRecorder::mediaSourceNodeCallback(const MediaSourceNodeStruct& node) {
    // The parent source comes first in the same bracket form as in the root line, then its lists,
    // each after a space.
    std::string line = "source " + source(node.source) + " value2 " + n(node.value2) + " value3 " +
                       n(node.value3) + " lists " + n(node.numLists);
    for (int i = 0; i < node.numLists; ++i) line += " " + list(node.lists[i]);
    add(line);
}

void MediaBrowserCallRecorder::mediaListNodeCallback(const MediaListNodeStruct& node) {
    std::string line = "list " + list(node.list) + " value2 " + n(node.value2) + " value3 " +
                       n(node.value3) + " songs " + n(node.numSongs);
    for (int i = 0; i < node.numSongs; ++i) line += " " + song(node.songs[i]);
    add(line);
}

void MediaBrowserCallRecorder::mediaSongNodeCallback(const MediaSongNodeStruct& node) {
    add("song " + song(node.song) + " " + q(node.text2) + " value3 " + n(node.value3));
}

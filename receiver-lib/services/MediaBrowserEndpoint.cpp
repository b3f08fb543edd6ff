/*
 * Translates between media browser protobuf messages and the plain records a host receives. An
 * incoming message goes from routeMessage through the route table to a handler, which copies the
 * node and its repeated children into local storage and calls the host with pointers into it. In
 * the other direction, mediaGetNode and reportAction build a request and return what sendMessage
 * reports. The one piece of state kept here is the callback pointer; while it is null, incoming
 * nodes are dropped without an error.
 */
#include "MediaBrowserEndpoint.h"

#include <vector>

#include "InstrumentClusterAction.h"
#include "RecordCopies.h"
#include "protos.pb.h"

const Route<MediaBrowserEndpoint> MediaBrowserEndpoint::kRoutes[] = {
    route<&MediaBrowserEndpoint::handleRootNode>(vesk::MEDIA_ROOT_NODE),
    route<&MediaBrowserEndpoint::handleSourceNode>(vesk::MEDIA_SOURCE_NODE),
    route<&MediaBrowserEndpoint::handleListNode>(vesk::MEDIA_LIST_NODE),
    route<&MediaBrowserEndpoint::handleSongNode>(vesk::MEDIA_SONG_NODE),
};

MediaBrowserEndpoint::MediaBrowserEndpoint(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router) {}

void MediaBrowserEndpoint::setCallbacks(const std::shared_ptr<IMediaBrowserCallbacks>& callbacks) {
    // Plain assignment without a lock, so it must not run while a handler may be reading the
    // pointer.
    mCallbacks = callbacks;
}

int MediaBrowserEndpoint::routeMessage(uint8_t channel, uint16_t type,
                                       const std::shared_ptr<IoBuffer>& message) {
    return dispatch(*this, kRoutes, channel, type, message);
}

void MediaBrowserEndpoint::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    // Called for its side effect: the mutable accessor marks the empty sub-message as present, and
    // without it the entry would carry nothing but an id.
    service->mutable_media_browser_service();
}

void MediaBrowserEndpoint::copySourceNode(const vesk::MediaSource& source, MediaSourceStruct* out) {
    if (source.has_text_1()) out->text1 = source.text_1();
    if (source.has_text_2()) out->text2 = source.text_2();
    if (source.has_text_3()) out->text3 = source.text_3();
}

// Unlike copySourceNode, this overwrites members unconditionally, so an absent field replaces the
// old value with its protobuf default.
void MediaBrowserEndpoint::copyListNode(const vesk::MediaList& list, MediaListStruct* out) {
    out->text1 = list.text_1();
    out->type = list.type();
    out->text3 = list.text_3();
    out->text4 = list.text_4();
}

void MediaBrowserEndpoint::copySongNode(const vesk::MediaSong& song, MediaSongStruct* out) {
    out->text1 = song.text_1();
    out->text2 = song.text_2();
    out->text3 = song.text_3();
    out->text4 = song.text_4();
}

void MediaBrowserEndpoint::handleRootNode(const vesk::MediaRootNode& node) {
    if (!mCallbacks) return;
    // This vector owns the array the record points to, so it has to stay alive until the callback
    // returns.
    std::vector<MediaSourceStruct> sources =
        copyAll<MediaSourceStruct>(node.sources(), &MediaBrowserEndpoint::copySourceNode);
    MediaRootNodeStruct record;
    record.text1 = node.text_1();
    record.sources = sources.data();
    // The count comes from the message, not the vector, so copyAll has to yield one record per
    // entry.
    record.numSources = node.sources_size();
    mCallbacks->mediaRootNodeCallback(record);
}

void MediaBrowserEndpoint::handleSourceNode(const vesk::MediaSourceNode& node) {
    if (!mCallbacks) return;
    std::vector<MediaListStruct> lists =
        copyAll<MediaListStruct>(node.lists(), &MediaBrowserEndpoint::copyListNode);
    MediaSourceNodeStruct record;
    // record.source is freshly constructed, so the fields copySourceNode skips stay empty strings.
    copySourceNode(node.source(), &record.source);
    record.value2 = node.value_2();
    record.value3 = node.value_3();
    record.lists = lists.data();
    record.numLists = node.lists_size();
    mCallbacks->mediaSourceNodeCallback(record);
}

void MediaBrowserEndpoint::handleListNode(const vesk::MediaListNode& node) {
    if (!mCallbacks) return;
    std::vector<MediaSongStruct> songs =
        copyAll<MediaSongStruct>(node.songs(), &MediaBrowserEndpoint::copySongNode);
    MediaListNodeStruct record;
    copyListNode(node.list(), &record.list);
    record.value2 = node.value_2();
    record.value3 = node.value_3();
    record.songs = songs.data();
    record.numSongs = node.songs_size();
    mCallbacks->mediaListNodeCallback(record);
}

void MediaBrowserEndpoint::handleSongNode(const vesk::MediaSongNode& node) {
    if (!mCallbacks) return;
    MediaSongNodeStruct record;
    copySongNode(node.song(), &record.song);
    record.text2 = node.text_2();
    record.value3 = node.value_3();
    mCallbacks->mediaSongNodeCallback(record);
}

int MediaBrowserEndpoint::mediaGetNode(const std::string& text1, unsigned int value2, bool flag3) {
    vesk::MediaGetNode request;
    request.set_text_1(text1);
    // Values above INT32_MAX wrap to negative numbers: 4294967295 travels as -1.
    request.set_value_2(static_cast<int32_t>(value2));
    request.set_flag_3(flag3);
    return sendMessage(vesk::MEDIA_GET_NODE, request);
}

int MediaBrowserEndpoint::reportAction(const std::string& text2, unsigned int action) {
    // Checked before the cast below, since the generated enum setter expects a declared value.
    if (!isInstrumentClusterAction(action)) return vesk::STATUS_INVALID_INPUT;
    vesk::MediaBrowserInput input;
    input.mutable_input()->set_action(
        static_cast<vesk::InstrumentClusterInput_InstrumentClusterAction>(action));
    input.set_text_2(text2);
    return sendMessage(vesk::MEDIA_BROWSE_INPUT, input);
}

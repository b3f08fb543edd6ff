/*
 * Copies incoming playback status and metadata messages into plain records for the host, and sends
 * the host's actions to the phone. routeMessage picks the handler from the route table; the
 * handler fills a record on its stack and passes it to the callback, or drops the message when no
 * callbacks are set.
 */
#include "MediaPlaybackStatusEndpoint.h"

#include "InstrumentClusterAction.h"
#include "protos.pb.h"

const Route<MediaPlaybackStatusEndpoint> MediaPlaybackStatusEndpoint::kRoutes[] = {
    route<&MediaPlaybackStatusEndpoint::handleMediaPlaybackStatus>(vesk::MEDIA_PLAYBACK_STATUS),
    route<&MediaPlaybackStatusEndpoint::handleMediaPlaybackMetadata>(vesk::MEDIA_PLAYBACK_METADATA),
};

MediaPlaybackStatusEndpoint::MediaPlaybackStatusEndpoint(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router) {}

void MediaPlaybackStatusEndpoint::setCallbacks(
    const std::shared_ptr<IMediaPlaybackStatusCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

int MediaPlaybackStatusEndpoint::routeMessage(uint8_t channel, uint16_t type,
                                              const std::shared_ptr<IoBuffer>& message) {
    return dispatch(*this, kRoutes, channel, type, message);
}

void MediaPlaybackStatusEndpoint::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    // Creates the empty sub-message, which is what marks this entry as a media playback service.
    service->mutable_media_playback_service();
}

void MediaPlaybackStatusEndpoint::handleMediaPlaybackStatus(
    const vesk::MediaPlaybackStatus& status) {
    if (!mCallbacks) return;
    MediaPlaybackStatusStruct record;
    // An absent state yields the protobuf field's default, which replaces the record's own initial
    // value.
    record.state = status.state();
    record.text2 = status.text_2();
    record.value3 = status.value_3();
    record.flag4 = status.flag_4();
    record.flag5 = status.flag_5();
    record.flag6 = status.flag_6();
    mCallbacks->mediaPlaybackStatusCallback(record);
}

void MediaPlaybackStatusEndpoint::handleMediaPlaybackMetadata(
    const vesk::MediaPlaybackMetadata& metadata) {
    if (!mCallbacks) return;
    MediaPlaybackMetadataStruct record;
    record.text1 = metadata.text_1();
    // The record declares text3 before text2; assigning by name keeps them from being swapped,
    // which a positional initialiser could do.
    record.text3 = metadata.text_3();
    record.text2 = metadata.text_2();
    record.text4 = metadata.text_4();
    record.text5 = metadata.text_5();
    record.value6 = metadata.value_6();
    record.value7 = metadata.value_7();
    mCallbacks->mediaPlaybackMetadataCallback(record);
}

int MediaPlaybackStatusEndpoint::reportAction(unsigned int action) {
    // Rejects values above INT32_MAX as well as undeclared ones, so the cast below yields a
    // declared action.
    if (!isInstrumentClusterAction(action)) return vesk::STATUS_INVALID_INPUT;
    vesk::InstrumentClusterInput input;
    input.set_action(static_cast<vesk::InstrumentClusterInput_InstrumentClusterAction>(action));
    return sendMessage(vesk::MEDIA_PLAYBACK_INPUT, input);
}

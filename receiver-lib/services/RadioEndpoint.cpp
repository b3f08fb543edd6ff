/*
 * Translates between the host's plain radio records and the protobuf messages of the radio
 * service. Requests go from routeMessage through kRoutes to a handler that makes one callback and
 * returns its result by way of callbackStatus; the host answers separately through the send
 * methods. The populate helpers copy records into messages and serve both those senders and the
 * state notification sent when the channel opens. Host numbers that get cast to an enum are
 * validated first, and a bad one rejects the whole message or configuration. Discovery advertises
 * mRadioConfiguration, so it has to be set before addDiscoveryInfo runs.
 */
#include "RadioEndpoint.h"

#include "CallbackStatus.h"
#include "VeskLog.h"
#include "protos.pb.h"
#include "radio.pb.h"

namespace {

// Takes a plain int so that the test comes before the cast to MessageStatus. The senders answer
// false with STATUS_INVALID_INPUT and send nothing.
bool validStatus(int status) {
    if (vesk::MessageStatus_IsValid(status)) return true;
    veskLog("Radio status %d is not a message status", status);
    return false;
}

// Used for radios, stations and presets alike. The type is required in all three, so a negative
// number gets no special meaning as "not given".
bool validRadioType(int type) {
    if (vesk::RadioType_IsValid(type)) return true;
    veskLog("Radio type %d is not valid", type);
    return false;
}

// A radio's enum members, checked before the descriptor's setters see them.
bool validRadio(const RadioPropertiesStruct& radio) {
    if (!validRadioType(radio.type)) return false;
    // A negative region means "not given": -1 passes here and populateRadio leaves the field out,
    // while 0 or more has to be a known ItuRegion. The RDS type and the traffic service follow the
    // same rule.
    if (radio.region >= 0 && !vesk::ItuRegion_IsValid(radio.region)) {
        veskLog("Radio region %d is not valid", radio.region);
        return false;
    }
    if (radio.rds >= 0 && !vesk::RdsType_IsValid(radio.rds)) {
        veskLog("Radio RDS type %d is not valid", radio.rds);
        return false;
    }
    if (radio.trafficService >= 0 && !vesk::TrafficServiceType_IsValid(radio.trafficService)) {
        veskLog("Radio traffic service %d is not valid", radio.trafficService);
        return false;
    }
    return true;
}

// Expects a record that validRadio has accepted, since the casts here are unchecked. The members
// tested with >= 0 are optional, and the tests must match those in validRadio: a negative value
// that skipped the check there must not reach a cast here.
void populateRadio(const RadioPropertiesStruct& radio, vesk::RadioProperties* out) {
    out->set_radio_id(radio.radioId);
    out->set_type(static_cast<vesk::RadioType>(radio.type));
    // Each pair is read as minimum, then maximum: a pair of 10 and 20 becomes one Range with min
    // 10 and max 20.
    for (const std::pair<int, int>& range : radio.channelRanges) {
        vesk::Range* r = out->add_channel_range();
        r->set_min(range.first);
        r->set_max(range.second);
    }
    // Two fields with similar names: the repeated list is filled here, the single channel_spacing
    // on the next line.
    for (int spacing : radio.channelSpacings) out->add_channel_spacings(spacing);
    out->set_channel_spacing(radio.channelSpacing);
    // An int with three meanings: -1 leaves the field unset, 0 sends false, and 1 or more sends
    // true. Flags 9, 10, 12 and 13 work the same way.
    if (radio.flag6 >= 0) out->set_radio_flag_6(radio.flag6 != 0);
    if (radio.region >= 0) out->set_region(static_cast<vesk::ItuRegion>(radio.region));
    if (radio.rds >= 0) out->set_rds(static_cast<vesk::RdsType>(radio.rds));
    if (radio.flag9 >= 0) out->set_radio_flag_9(radio.flag9 != 0);
    if (radio.flag10 >= 0) out->set_radio_flag_10(radio.flag10 != 0);
    if (radio.trafficService >= 0) {
        out->set_traffic_service(static_cast<vesk::TrafficServiceType>(radio.trafficService));
    }
    if (radio.flag12 >= 0) out->set_radio_flag_12(radio.flag12 != 0);
    if (radio.flag13 >= 0) out->set_radio_flag_13(radio.flag13 != 0);
    // Sent as a number, not as a flag, so 0 goes out as 0 and 2 as 2; a negative value leaves it
    // unset.
    if (radio.value14 >= 0) out->set_radio_value_14(radio.value14);
}

}  // namespace

RadioEndpoint::RadioEndpoint(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router) {}

void RadioEndpoint::registerCallbacks(const std::shared_ptr<IRadioCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

// Takes all or nothing: every radio is checked before anything is stored, so one bad radio among
// three leaves the former configuration in place. An empty list passes and leaves no radios to
// advertise.
int RadioEndpoint::setRadioConfiguration(const RadioConfigurationStruct& configuration) {
    for (const RadioPropertiesStruct& radio : configuration.radios) {
        if (!validRadio(radio)) return vesk::STATUS_INVALID_INPUT;
    }
    // Handing the stored configuration back in only checks it again, without copying it onto
    // itself.
    if (&configuration != &mRadioConfiguration) mRadioConfiguration = configuration;
    return vesk::STATUS_SUCCESS;
}

void RadioEndpoint::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    vesk::RadioService* radios = service->mutable_radio_service();  // Present even when empty.
    // populateRadio does no checks of its own and relies on the pass validRadio made in
    // setRadioConfiguration.
    for (const RadioPropertiesStruct& radio : mRadioConfiguration.radios) {
        populateRadio(radio, radios->add_radio_properties());
    }
}

// ---------------------------------------------------------------------------
// Requests.

const Route<RadioEndpoint> RadioEndpoint::kRoutes[] = {
    route<&RadioEndpoint::handleSelectActiveRadioRequest>(
        vesk::RADIO_MESSAGE_SELECT_ACTIVE_RADIO_REQUEST),
    route<&RadioEndpoint::handleStepRequest>(vesk::RADIO_MESSAGE_STEP_CHANNEL_REQUEST),
    route<&RadioEndpoint::handleSeekRequest>(vesk::RADIO_MESSAGE_SEEK_STATION_REQUEST),
    route<&RadioEndpoint::handleScanRequest>(vesk::RADIO_MESSAGE_SCAN_STATIONS_REQUEST),
    route<&RadioEndpoint::handleTuneRequest>(vesk::RADIO_MESSAGE_TUNE_TO_STATION_REQUEST),
    route<&RadioEndpoint::handleGetProgramListRequest>(
        vesk::RADIO_MESSAGE_GET_PROGRAM_LIST_REQUEST),
    route<&RadioEndpoint::handleCancelRequest>(vesk::RADIO_MESSAGE_CANCEL_OPERATIONS_REQUEST),
    route<&RadioEndpoint::handleConfigChannelSpacingRequest>(
        vesk::RADIO_MESSAGE_CONFIGURE_CHANNEL_SPACING_REQUEST),
    route<&RadioEndpoint::handleOnMuteRadioRequest>(vesk::RADIO_MESSAGE_MUTE_RADIO_REQUEST),
    route<&RadioEndpoint::handleGetTrafficUpdateRequest>(
        vesk::RADIO_MESSAGE_GET_TRAFFIC_UPDATE_REQUEST),
    route<&RadioEndpoint::handleRadioSourceRequest>(vesk::RADIO_MESSAGE_RADIO_SOURCE_REQUEST),
};

int RadioEndpoint::routeMessage(uint8_t channel, uint16_t type,
                                const std::shared_ptr<IoBuffer>& message) {
    // The handlers below dereference mCallbacks without a test, so this one guards them all. A
    // request that arrives without callbacks is refused with an error, not silently dropped.
    if (!mCallbacks) return vesk::STATUS_INTERNAL_ERROR;  // Before anything is parsed.
    return dispatch(*this, kRoutes, channel, type, message);
}

// This handler and those after it share one shape: a single callback, whose result callbackStatus
// turns into the returned int. None of them sends a reply; the host does that with the matching
// sender, such as sendStepChannelResponse for a step request.
int RadioEndpoint::handleSelectActiveRadioRequest(const vesk::SelectActiveRadioRequest& request) {
    return callbackStatus(mCallbacks->selectActiveRadioCallback(request.radio_id()));
}

int RadioEndpoint::handleStepRequest(const vesk::StepChannelRequest& request) {
    return callbackStatus(
        mCallbacks->stepChannelCallback(request.radio_id(), request.flag_2(), request.flag_3()));
}

int RadioEndpoint::handleSeekRequest(const vesk::SeekStationRequest& request) {
    return callbackStatus(
        mCallbacks->seekStationCallback(request.radio_id(), request.flag_2(), request.flag_3()));
}

int RadioEndpoint::handleScanRequest(const vesk::ScanStationsRequest& request) {
    return callbackStatus(mCallbacks->scanStationsCallback(request.radio_id(), request.flag_2(),
                                                           request.flag_3(), request.flag_4()));
}

int RadioEndpoint::handleTuneRequest(const vesk::TuneToStationRequest& request) {
    return callbackStatus(mCallbacks->tuneToStationCallback(request.radio_id(), request.channel(),
                                                            request.subchannel()));
}

int RadioEndpoint::handleGetProgramListRequest(const vesk::GetProgramListRequest& request) {
    return callbackStatus(mCallbacks->getProgramListCallback(request.radio_id()));
}

int RadioEndpoint::handleCancelRequest(const vesk::CancelRadioOperationsRequest& request) {
    return callbackStatus(mCallbacks->cancelRadioOperationsCallback(request.radio_id()));
}

int RadioEndpoint::handleConfigChannelSpacingRequest(
    const vesk::ConfigureChannelSpacingRequest& request) {
    return callbackStatus(
        mCallbacks->configureChannelSpacingCallback(request.radio_id(), request.channel_spacing()));
}

int RadioEndpoint::handleOnMuteRadioRequest(const vesk::MuteRadioRequest& request) {
    return callbackStatus(mCallbacks->muteRadioCallback(request.radio_id(), request.mute()));
}

int RadioEndpoint::handleGetTrafficUpdateRequest(const vesk::GetTrafficUpdateRequest& request) {
    return callbackStatus(mCallbacks->getTrafficUpdateCallback(request.radio_id()));
}

// Unlike the other handlers, this one passes the message itself and not its separate fields.
int RadioEndpoint::handleRadioSourceRequest(const vesk::RadioSourceRequest& request) {
    return callbackStatus(mCallbacks->radioSourceCallback(request));
}

// ---------------------------------------------------------------------------
// Radio state on channel open.

void RadioEndpoint::onChannelOpened(uint8_t channel) {
    // Runs first so that the base class has dealt with the new channel before sendRadioState sends
    // on it.
    ProtocolEndpointBase::onChannelOpened(channel);
    // Missing callbacks are no error here: there is no host to ask for a state, so nothing is
    // sent. The test also covers sendRadioState, which uses mCallbacks unchecked.
    if (!mCallbacks) return;
    // This method returns nothing, so a failure is logged and goes no further.
    if (sendRadioState() != vesk::STATUS_SUCCESS) {
        veskLog("error sending radio state notification on channel opened");
    }
}

// Asks the host for a snapshot and builds one notification from it. The first station or preset
// with an invalid type ends the method before sendMessage, so the phone does not get a partial
// state.
int RadioEndpoint::sendRadioState() {
    RadioStateStruct state;
    // The host fills in a freshly built record; members it leaves alone keep their initial values
    // and go through the same checks.
    mCallbacks->getRadioStateCallback(&state);

    vesk::RadioStateNotification notification;
    notification.set_flag_1(state.flag1);
    // Only 1 counts as true here: 0 and 2 both send false, and a negative number leaves the field
    // unset. The flags in populateRadio differ, as 2 sends true there.
    if (state.flag2 >= 0) notification.set_flag_2(state.flag2 == 1);
    notification.set_active_radio_id(state.activeRadioId);
    // The current station is not optional: without a valid type in it the whole notification
    // fails, even if the lists below are fine.
    if (!populateStationInfo(state.currentStation, notification.mutable_station_info())) {
        return vesk::STATUS_INVALID_INPUT;
    }
    for (const StationInfoStruct& station : state.stations) {
        // The entry is already appended when the check fails, which does not matter because the
        // local notification is then discarded unsent.
        if (!populateStationInfo(station, notification.add_stations())) {
            return vesk::STATUS_INVALID_INPUT;
        }
    }
    for (const StationPresetListStruct& list : state.presetLists) {
        if (!populatePresetList(list, notification.add_preset_lists())) {
            return vesk::STATUS_INVALID_INPUT;
        }
    }
    return sendMessage(vesk::RADIO_MESSAGE_STATE_NOTIFICATION, notification);
}

// ---------------------------------------------------------------------------
// Record conversion.

bool RadioEndpoint::populateStationInfo(const StationInfoStruct& station,
                                        vesk::RadioStationInfo* out) {
    // Tested before any field is written, so on false the message in out is unchanged. It is
    // already attached to its parent, though, so the caller must give up the parent too.
    if (!validRadioType(station.type)) return false;
    out->set_type(static_cast<vesk::RadioType>(station.type));
    out->set_channel(station.channel);
    out->set_subchannel(station.subchannel);
    // A null pointer means no meta data. The accessor is called only inside the test because
    // calling it would by itself make the field present.
    if (station.metaData != nullptr) populateMetaData(*station.metaData, out->mutable_meta_data());
    return true;
}

// Has no enum to validate and so cannot fail. The two nested records are independent: a station
// may carry RDS data, HD Radio data, both or neither.
void RadioEndpoint::populateMetaData(const StationMetaDataStruct& metaData,
                                     vesk::RadioStationMetaData* out) {
    out->set_value_1(metaData.value1);
    out->set_value_2(metaData.value2);
    if (metaData.rds != nullptr) populateRdsData(*metaData.rds, out->mutable_rds());
    if (metaData.hdRadio != nullptr) {
        // The call is needed although the helper writes nothing, because evaluating
        // mutable_hd_station_info is what creates the field.
        populateHdRadioData(*metaData.hdRadio, out->mutable_hd_station_info());
    }
}

// Copies without conditions: zeros, false and empty texts are set like other values. To send no
// RDS data, the host leaves the rds pointer null.
void RadioEndpoint::populateRdsData(const RdsDataStruct& rds, vesk::RdsData* out) {
    for (int value : rds.values1) out->add_values_1(value);
    out->set_value_2(rds.value2);
    out->set_value_3(rds.value3);
    out->set_text_4(rds.text4);
    out->set_value_5(rds.value5);
    out->set_text_6(rds.text6);
    out->set_text_7(rds.text7);
    out->set_flag_8(rds.flag8);
    out->set_flag_9(rds.flag9);
}

void RadioEndpoint::populateHdRadioData(const HdRadioDataStruct& /*hdRadio*/,
                                        vesk::HdRadioStationInfo* /*out*/) {
    // Sent empty: its presence is what the phone sees.
}

// On false, out is left partly filled and the caller must discard it. If the second of three
// presets has a bad type, out already holds the name, the restricted types and the first preset.
bool RadioEndpoint::populatePresetList(const StationPresetListStruct& list,
                                       vesk::StationPresetList* out) {
    out->set_name(list.name);
    for (int type : list.restrictedStationTypes) out->add_restricted_station_types(type);
    for (const StationPresetStruct& preset : list.presets) {
        if (!validRadioType(preset.type)) return false;
        vesk::StationPreset* p = out->add_presets();
        p->set_type(static_cast<vesk::RadioType>(preset.type));
        p->set_channel(preset.channel);
        p->set_subchannel(preset.subchannel);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Senders.

int RadioEndpoint::sendActiveRadioNotification(int status, int radioId,
                                               const StationInfoStruct& station) {
    if (!validStatus(status)) return vesk::STATUS_INVALID_INPUT;
    vesk::ActiveRadioNotification notification;
    notification.set_status(static_cast<vesk::MessageStatus>(status));
    notification.set_radio_id(radioId);
    // The station is converted whatever the status is, so even a report of failure needs a station
    // with a valid type.
    if (!populateStationInfo(station, notification.mutable_station_info())) {
        return vesk::STATUS_INVALID_INPUT;
    }
    return sendMessage(vesk::RADIO_MESSAGE_ACTIVE_RADIO_NOTIFICATION, notification);
}

// Common last step of the responses that hold a status and a radio id; Response can be any message
// with those two setters. Callers fill their extra fields beforehand, because this method sends at
// once. Nothing here ties type to Response, so each caller must pass the message type that belongs
// to its response.
template <typename Response>
int RadioEndpoint::sendStatusResponse(uint16_t type, int status, int radioId, Response* response) {
    if (!validStatus(status)) return vesk::STATUS_INVALID_INPUT;
    response->set_status(static_cast<vesk::MessageStatus>(status));
    // The id goes out as given and is not looked up in mRadioConfiguration.
    response->set_radio_id(radioId);
    return sendMessage(type, *response);
}

int RadioEndpoint::sendStepChannelResponse(int status, int radioId) {
    vesk::StepChannelResponse response;
    return sendStatusResponse(vesk::RADIO_MESSAGE_STEP_CHANNEL_RESPONSE, status, radioId,
                              &response);
}

int RadioEndpoint::sendSeekStationResponse(int status, int radioId) {
    vesk::SeekStationResponse response;
    return sendStatusResponse(vesk::RADIO_MESSAGE_SEEK_STATION_RESPONSE, status, radioId,
                              &response);
}

int RadioEndpoint::sendScanStationsResponse(int status, int radioId, bool flag3) {
    vesk::ScanStationsResponse response;
    // flag3 goes out with a success only; for other statuses the argument is ignored and the field
    // stays unset. It has to be set before sendStatusResponse, which sends the message.
    if (status == vesk::STATUS_SUCCESS) response.set_flag_3(flag3);
    return sendStatusResponse(vesk::RADIO_MESSAGE_SCAN_STATIONS_RESPONSE, status, radioId,
                              &response);
}

int RadioEndpoint::sendTuneToStationResponse(int status, int radioId) {
    vesk::TuneToStationResponse response;
    return sendStatusResponse(vesk::RADIO_MESSAGE_TUNE_TO_STATION_RESPONSE, status, radioId,
                              &response);
}

// One station with an invalid type holds back the whole response, status included, so this call
// then gives the phone no answer. An empty list is accepted and sends the status, id and flag
// without stations.
int RadioEndpoint::sendGetProgramListResponse(int status, int radioId, bool flag3,
                                              const std::vector<StationInfoStruct>& stations) {
    if (!validStatus(status)) return vesk::STATUS_INVALID_INPUT;
    vesk::GetProgramListResponse response;
    response.set_status(static_cast<vesk::MessageStatus>(status));
    response.set_radio_id(radioId);
    // Set for every valid status, unlike the flag of the scan response.
    response.set_flag_3(flag3);
    for (const StationInfoStruct& station : stations) {
        if (!populateStationInfo(station, response.add_stations())) {
            return vesk::STATUS_INVALID_INPUT;
        }
    }
    return sendMessage(vesk::RADIO_MESSAGE_GET_PROGRAM_LIST_RESPONSE, response);
}

// Carries no status and no radio id, so a bad preset type is the only input refused here. An empty
// vector still sends a notification, one without lists.
int RadioEndpoint::sendStationPresetsNotification(
    const std::vector<StationPresetListStruct>& presetLists) {
    vesk::StationPresetsNotification notification;
    for (const StationPresetListStruct& list : presetLists) {
        if (!populatePresetList(list, notification.add_preset_lists())) {
            return vesk::STATUS_INVALID_INPUT;
        }
    }
    return sendMessage(vesk::RADIO_MESSAGE_STATION_PRESETS_NOTIFICATION, notification);
}

int RadioEndpoint::sendCancelRadioOperationsResponse(int status, int radioId) {
    vesk::CancelRadioOperationsResponse response;
    return sendStatusResponse(vesk::RADIO_MESSAGE_CANCEL_OPERATIONS_RESPONSE, status, radioId,
                              &response);
}

int RadioEndpoint::sendConfigureChannelSpacingResponse(int status, int radioId,
                                                       int channelSpacing) {
    vesk::ConfigureChannelSpacingResponse response;
    // Set whatever the status is, so a response that reports a failure carries the spacing too.
    response.set_channel_spacing(channelSpacing);
    return sendStatusResponse(vesk::RADIO_MESSAGE_CONFIGURE_CHANNEL_SPACING_RESPONSE, status,
                              radioId, &response);
}

int RadioEndpoint::sendRadioStationInfoNotification(int radioId, const StationInfoStruct& station) {
    vesk::RadioStationInfoNotification notification;
    notification.set_radio_id(radioId);
    // With no status in this message, the station's type is the only value checked.
    if (!populateStationInfo(station, notification.mutable_station_info())) {
        return vesk::STATUS_INVALID_INPUT;
    }
    return sendMessage(vesk::RADIO_MESSAGE_RADIO_STATION_INFO_NOTIFICATION, notification);
}

int RadioEndpoint::sendMuteRadioResponse(int status, int radioId, bool mute) {
    vesk::MuteRadioResponse response;
    // Like the channel spacing above, the mute state also goes out with a failure status.
    response.set_mute(mute);
    return sendStatusResponse(vesk::RADIO_MESSAGE_MUTE_RADIO_RESPONSE, status, radioId, &response);
}

// The incidents are converted before sendStatusResponse checks the status; if that is invalid, the
// filled response is dropped unsent. An incident has no enum to check, so the loop cannot fail.
int RadioEndpoint::sendGetTrafficUpdateResponse(
    int status, int radioId, const std::vector<TrafficIncidentStruct>& incidents) {
    vesk::GetTrafficUpdateResponse response;
    for (const TrafficIncidentStruct& incident : incidents) {
        vesk::TrafficIncident* out = response.add_incidents();
        out->set_value_1(incident.value1);
        // Both mutable_location calls reach the same sub-message: the first creates it and the
        // second adds the longitude, so each incident gets one location.
        out->mutable_location()->set_latitude(incident.latitude);
        out->mutable_location()->set_longitude(incident.longitude);
        out->set_value_3(incident.value3);
    }
    return sendStatusResponse(vesk::RADIO_MESSAGE_GET_TRAFFIC_UPDATE_RESPONSE, status, radioId,
                              &response);
}

// Sets no radio id, which sendStatusResponse would do, and therefore checks and casts the status
// itself.
int RadioEndpoint::sendRadioSourceResponse(int status, bool flag2) {
    if (!validStatus(status)) return vesk::STATUS_INVALID_INPUT;
    vesk::RadioSourceResponse response;
    response.set_status(static_cast<vesk::MessageStatus>(status));
    response.set_flag_2(flag2);
    return sendMessage(vesk::RADIO_MESSAGE_RADIO_SOURCE_RESPONSE, response);
}

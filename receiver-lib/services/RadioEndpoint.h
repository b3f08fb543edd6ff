#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "IRadioCallbacks.h"
#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"
#include "RadioStructs.h"

namespace vesk {
class CancelRadioOperationsRequest;
class ConfigureChannelSpacingRequest;
class GetProgramListRequest;
class GetTrafficUpdateRequest;
class HdRadioStationInfo;
class MuteRadioRequest;
class RadioStationInfo;
class RadioStationMetaData;
class RdsData;
class ScanStationsRequest;
class SeekStationRequest;
class SelectActiveRadioRequest;
class StationPresetList;
class StepChannelRequest;
class TuneToStationRequest;
}  // namespace vesk

// Endpoint of the radio service: advertises the car's radios, hands every tuner request to the
// host, sends the host's radio state each time the phone opens the channel and gives the host
// one sender per response and notification. Keeps no tuner state.
//
// Configure (registerCallbacks, setRadioConfiguration) before registering with the router and
// not while a connection runs. The senders may be called from any thread; each returns
// -20 (nothing sent) when a status or vesk::RadioType value is not one of its enum, otherwise
// the queueing result: 0 while the channel is closed, -7 when the message cannot be marshalled.
class RadioEndpoint : public ProtocolEndpointBase {
public:
    RadioEndpoint(uint8_t serviceId, IMessageRouter* router);

    void registerCallbacks(const std::shared_ptr<IRadioCallbacks>& callbacks);
    // -20 and the held configuration kept when a radio's type, or a stated region, rds or
    // traffic service, is not a value of its enum.
    int setRadioConfiguration(const RadioConfigurationStruct& configuration);

    int sendActiveRadioNotification(int status, int radioId, const StationInfoStruct& station);
    int sendStepChannelResponse(int status, int radioId);
    int sendSeekStationResponse(int status, int radioId);
    // `flag3` is sent only with status 0.
    int sendScanStationsResponse(int status, int radioId, bool flag3);
    int sendTuneToStationResponse(int status, int radioId);
    int sendGetProgramListResponse(int status, int radioId, bool flag3,
                                   const std::vector<StationInfoStruct>& stations);
    int sendStationPresetsNotification(const std::vector<StationPresetListStruct>& presetLists);
    int sendCancelRadioOperationsResponse(int status, int radioId);
    int sendConfigureChannelSpacingResponse(int status, int radioId, int channelSpacing);
    int sendRadioStationInfoNotification(int radioId, const StationInfoStruct& station);
    int sendMuteRadioResponse(int status, int radioId, bool mute);
    int sendGetTrafficUpdateResponse(int status, int radioId,
                                     const std::vector<TrafficIncidentStruct>& incidents);
    int sendRadioSourceResponse(int status, bool flag2);

    // Sends the radio state the host fills in (nothing without callbacks).
    void onChannelOpened(uint8_t channel) override;
    // -7 for every message while no callbacks are registered.
    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;

private:
    // Sets `response`'s status and radio id and sends it; -20 and nothing sent for a status
    // outside its enum.
    template <typename Response>
    int sendStatusResponse(uint16_t type, int status, int radioId, Response* response);
    int handleSelectActiveRadioRequest(const vesk::SelectActiveRadioRequest& request);
    int handleStepRequest(const vesk::StepChannelRequest& request);
    int handleSeekRequest(const vesk::SeekStationRequest& request);
    int handleScanRequest(const vesk::ScanStationsRequest& request);
    int handleTuneRequest(const vesk::TuneToStationRequest& request);
    int handleGetProgramListRequest(const vesk::GetProgramListRequest& request);
    int handleCancelRequest(const vesk::CancelRadioOperationsRequest& request);
    int handleConfigChannelSpacingRequest(const vesk::ConfigureChannelSpacingRequest& request);
    int handleOnMuteRadioRequest(const vesk::MuteRadioRequest& request);
    int handleGetTrafficUpdateRequest(const vesk::GetTrafficUpdateRequest& request);
    int handleRadioSourceRequest(const vesk::RadioSourceRequest& request);

    // Record to message; false (with a log line) for an enum value outside its enum.
    static bool populateStationInfo(const StationInfoStruct& station, vesk::RadioStationInfo* out);
    static void populateMetaData(const StationMetaDataStruct& metaData,
                                 vesk::RadioStationMetaData* out);
    static void populateRdsData(const RdsDataStruct& rds, vesk::RdsData* out);
    static void populateHdRadioData(const HdRadioDataStruct& hdRadio,
                                    vesk::HdRadioStationInfo* out);
    static bool populatePresetList(const StationPresetListStruct& list,
                                   vesk::StationPresetList* out);

    int sendRadioState();

    static const Route<RadioEndpoint> kRoutes[];  // The eleven requests.

    RadioConfigurationStruct mRadioConfiguration;  // Advertised by the next discovery.
    std::shared_ptr<IRadioCallbacks> mCallbacks;   // Shared with the host.
};

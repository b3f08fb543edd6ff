#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ConnectedDeviceStruct.h"
#include "IControllerCallbacks.h"
#include "IPingControllerCallbacks.h"
#include "IPingService.h"
#include "ISslWrapper.h"
#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"
#include "protos.pb.h"

// Endpoint of service 0 on channel 0: version exchange, TLS authentication, service
// discovery, pings and the other control messages of the session.
class Controller : public ProtocolEndpointBase, public VeskService::IPingControllerCallbacks {
public:
    // Where the session stands; only kAuthenticated lets control requests through.
    enum class LinkState {
        kAwaitingVersion,  // Version request sent (or about to be), no answer yet.
        kHandshaking,      // Version accepted, TLS handshake running.
        kAuthenticated,    // AUTH_COMPLETE with status 0 sent.
        kFailed,           // Version refused or authentication failed.
    };
    static const char* linkStateName(LinkState state);

    Controller(IMessageRouter* router, std::unique_ptr<ISslWrapper> ssl,
               std::unique_ptr<VeskService::IPingService> pingService);
    ~Controller() override;

    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;
    // Service 0 has no discovery entry.
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;

    void unrecoverableError(vesk::MessageStatus status) override;
    void sendPingRequest(int64_t timestamp, bool report) override;
    void onHighLatency(std::vector<int> latencies) override;
    void onNormalLatency(std::vector<int> latencies) override;

    // Queues VERSION_REQUEST 4.3; 0.
    int start();
    bool setClientCreds(const std::string& rootCert, const std::string& clientCert,
                        const std::string& privateKey);
    // For a TLS wrapper that was initialised with the credentials before it was handed over:
    // whether that succeeded, as setClientCreds would have returned it.
    void setCredentialsReady(bool ready) { mCredentialsReady = ready; }
    void setCallbacks(const std::shared_ptr<IControllerCallbacks>& callbacks);

    // Senders for the host; a value outside its enumeration is logged and nothing is sent.
    void setNavigationFocus(vesk::NavFocusType type);
    void setAudioFocus(vesk::AudioFocusStateType state, bool flag);
    void setCallAvailability(bool available);
    void sendUserSwitchResponse(vesk::UserSwitchStatus status, ConnectedDeviceStruct device);
    void sendByeByeRequest(vesk::ByeByeReason reason);
    void sendByeByeResponse();
    void sendCarConnectedDevices(const std::vector<ConnectedDeviceStruct>& devices, bool flag2,
                                 bool flag3);
    // 0 when queued; STATUS_INTERNAL_ERROR when the endpoint adds no entry.
    int sendServiceDiscoveryUpdate(ProtocolEndpointBase* endpoint);

    LinkState linkState() const { return mLinkState.load(std::memory_order_acquire); }
    bool versionAccepted() const { return mVersionAccepted.load(std::memory_order_acquire); }
    ISslWrapper* sslWrapper() const { return mSsl.get(); }
    VeskService::IPingService* pingService() const { return mPingService.get(); }

    // Identity and settings for service discovery; written by the host before the link starts.
    std::string mCarManufacturer;           // Car manufacturer.
    std::string mCarModel;                  // Car model.
    std::string mCarYear;                   // Car model year.
    std::string mCarId;                     // Car identifier.
    std::string mHeadUnitManufacturer;      // Head-unit manufacturer.
    std::string mHeadUnitModel;             // Head-unit model.
    std::string mHeadUnitSoftwareBuild;     // Head-unit software build.
    std::string mHeadUnitSoftwareVersion;   // Head-unit software version.
    int mDriverPosition = vesk::DRIVER_POSITION_UNKNOWN;  // A vesk::DriverPosition value.
    int mSessionConfiguration = 0;          // vesk::SessionConfiguration bits.
    std::string mHeadUnitName;              // Head-unit name.

private:
    int handleVersionResponse(uint8_t channel, const std::shared_ptr<IoBuffer>& message);
    int handleEncapsulatedSsl(uint8_t channel, const std::shared_ptr<IoBuffer>& message);
    int handleServiceDiscoveryRequest(const vesk::ServiceDiscoveryRequest& request);
    int handlePingRequest(const vesk::PingRequest& request);
    int handlePingResponse(const vesk::PingResponse& response);
    // Host notifications: handed to the callbacks when they are set.
    int handleNavFocusRequest(const vesk::NavFocusRequestNotification& request);
    int handleByeByeRequest(const vesk::ByeByeRequest& request);
    int handleByeByeResponse(const vesk::ByeByeResponse& response);
    int handleVoiceSession(const vesk::VoiceSessionNotification& notification);
    int handleAudioFocusRequest(const vesk::AudioFocusRequestNotification& request);
    int handleCarConnectedDevicesRequest(const vesk::CarConnectedDevicesRequest& request);
    int handleUserSwitchRequest(const vesk::UserSwitchRequest& request);
    int handleBatteryStatus(const vesk::BatteryStatusNotification& status);

    void startAuthentication();
    void failAuthentication(int status);
    void sendAuthComplete(int status);
    void sendUnencrypted(const IoBuffer& buffer);
    void buildDiscoveryResponse(vesk::ServiceDiscoveryResponse* response);
    void setLinkState(LinkState state);

    static const Route<Controller> kRoutes[];  // Control message types to handlers.

    std::atomic<LinkState> mLinkState{LinkState::kAwaitingVersion};  // Reader thread writes.
    std::atomic<bool> mVersionAccepted{false};  // Last version response carried status 0.
    bool mCredentialsReady = false;     // setClientCreds succeeded; set before the link starts.
    std::shared_ptr<IControllerCallbacks> mCallbacks;  // Shared with the host; set by init.
    std::unique_ptr<ISslWrapper> mSsl;  // Owned TLS wrapper.
    std::unique_ptr<VeskService::IPingService> mPingService;  // Owned; destroyed first.
};

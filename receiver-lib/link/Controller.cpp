#include "Controller.h"

#include <climits>

#include "MessageRoutes.h"
#include "ProtoParse.h"
#include "VeskLog.h"
#include "common.pb.h"

const char* Controller::linkStateName(LinkState state) {
    switch (state) {
        case LinkState::kAwaitingVersion: return "AWAITING_VERSION";
        case LinkState::kHandshaking: return "HANDSHAKING";
        case LinkState::kAuthenticated: return "AUTHENTICATED";
        case LinkState::kFailed: return "FAILED";
    }
    // Reached only by a value that is no enumerator; the switch has no default, so compilers can
    // warn when a new state lacks a name.
    return "?";
}

Controller::Controller(IMessageRouter* router, std::unique_ptr<ISslWrapper> ssl,
                       std::unique_ptr<VeskService::IPingService> pingService)
    : ProtocolEndpointBase(0, router), mSsl(std::move(ssl)), mPingService(std::move(pingService)) {}

Controller::~Controller() {
    // The ping timer calls into this object: join it before anything else goes, the
    // pointer itself included (the timer thread may still be reading it).
    if (mPingService) mPingService->shutdown();
    mPingService.reset();
    // The router may have received this pointer through setSslWrapper without owning it, so it
    // must have stopped using the wrapper by now.
    mSsl.reset();
}

void Controller::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* /*response*/) {}

void Controller::setCallbacks(const std::shared_ptr<IControllerCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

bool Controller::setClientCreds(const std::string& rootCert, const std::string& clientCert,
                                const std::string& privateKey) {
    // The null test comes first, so a true flag also proves that mSsl exists; the handshake code
    // relies on that and does not test the pointer again. A later failed call turns the flag back
    // to false.
    mCredentialsReady = mSsl != nullptr && mSsl->init(rootCert, clientCert, privateKey);
    return mCredentialsReady;
}

void Controller::setLinkState(LinkState state) {
    // The exchange returns the previous state in the same atomic step, so the log shows the
    // transition that really took place. Setting the current state again logs nothing.
    LinkState old = mLinkState.exchange(state, std::memory_order_acq_rel);
    if (old != state) veskLog("Link state %s -> %s", linkStateName(old), linkStateName(state));
}

// ---------------------------------------------------------------------------------------------
// Incoming messages.

// Only the first two are taken before authentication.
const Route<Controller> Controller::kRoutes[] = {
    rawRoute<&Controller::handleVersionResponse>(vesk::MESSAGE_VERSION_RESPONSE),
    rawRoute<&Controller::handleEncapsulatedSsl>(vesk::MESSAGE_ENCAPSULATED_SSL),
    route<&Controller::handleServiceDiscoveryRequest>(vesk::MESSAGE_SERVICE_DISCOVERY_REQUEST),
    route<&Controller::handlePingRequest>(vesk::MESSAGE_PING_REQUEST),
    route<&Controller::handlePingResponse>(vesk::MESSAGE_PING_RESPONSE),
    route<&Controller::handleNavFocusRequest>(vesk::MESSAGE_NAV_FOCUS_REQUEST),
    route<&Controller::handleByeByeRequest>(vesk::MESSAGE_BYEBYE_REQUEST),
    route<&Controller::handleByeByeResponse>(vesk::MESSAGE_BYEBYE_RESPONSE),
    route<&Controller::handleVoiceSession>(vesk::MESSAGE_VOICE_SESSION_NOTIFICATION),
    route<&Controller::handleAudioFocusRequest>(vesk::MESSAGE_AUDIO_FOCUS_REQUEST),
    route<&Controller::handleCarConnectedDevicesRequest>(
        vesk::MESSAGE_CAR_CONNECTED_DEVICES_REQUEST),
    route<&Controller::handleUserSwitchRequest>(vesk::MESSAGE_USER_SWITCH_REQUEST),
    route<&Controller::handleBatteryStatus>(vesk::MESSAGE_BATTERY_STATUS_NOTIFICATION),
};

int Controller::routeMessage(uint8_t channel, uint16_t type,
                             const std::shared_ptr<IoBuffer>& message) {
    if (!message) return vesk::STATUS_UNEXPECTED_MESSAGE;
    bool handshakeMessage =
        type == vesk::MESSAGE_VERSION_RESPONSE || type == vesk::MESSAGE_ENCAPSULATED_SSL;
    if (!handshakeMessage && linkState() != LinkState::kAuthenticated) {
        VESK_LOG_REPEATABLE("Control message %u refused in state %s", static_cast<unsigned>(type),
                            linkStateName(linkState()));
        return vesk::STATUS_UNEXPECTED_MESSAGE;
    }
    return dispatch(*this, kRoutes, channel, type, message);
}

int Controller::handleVersionResponse(uint8_t /*channel*/,
                                      const std::shared_ptr<IoBuffer>& message) {
    if (linkState() != LinkState::kAwaitingVersion) {
        VESK_LOG_REPEATABLE("Version response refused in state %s", linkStateName(linkState()));
        return vesk::STATUS_UNEXPECTED_MESSAGE;
    }
    const uint8_t* body = messageBody(*message);
    size_t length = messageBodyLength(*message);
    if (length < 6) return vesk::STATUS_FRAMING_ERROR;

    uint16_t major = static_cast<uint16_t>((body[0] << 8) | body[1]);
    uint16_t minor = static_cast<uint16_t>((body[2] << 8) | body[3]);
    int16_t status = static_cast<int16_t>(static_cast<uint16_t>((body[4] << 8) | body[5]));

    vesk::VersionResponseOptions options;
    parseBytes(body + 6, length - 6, &options, __FILE__, __LINE__);
    if (options.has_connection_configuration()) {
        router()->applyConnectionConfiguration(options.connection_configuration());
    }
    veskLog("Phone reported protocol version %hu.%hu", major, minor);

    mVersionAccepted.store(status == 0, std::memory_order_release);
    if (status != 0) {
        veskLog("Phone refused the protocol version (status %d)", status);
        setLinkState(LinkState::kFailed);
        unrecoverableError(vesk::STATUS_NO_COMPATIBLE_VERSION);
        return vesk::STATUS_SUCCESS;
    }
    setLinkState(LinkState::kHandshaking);
    startAuthentication();
    return vesk::STATUS_SUCCESS;
}

// Takes the first handshake step with no input, since this side speaks first. A negative result
// with output means the handshake is under way and the bytes must reach the peer. No output, or a
// result that is not negative, cannot be right at this point and fails the link.
void Controller::startAuthentication() {
    if (!mCredentialsReady) {
        veskLog("No usable TLS credentials");
        failAuthentication(vesk::STATUS_CERTIFICATE_ERROR);
        return;
    }
    IoBuffer out;
    int result = mSsl->handshake(nullptr, 0, &out);
    if (result < 0 && out.size() > 0) {
        sendUnencrypted(out);
        return;
    }
    failAuthentication(vesk::STATUS_AUTHENTICATION_FAILURE);
}

int Controller::handleEncapsulatedSsl(uint8_t /*channel*/,
                                      const std::shared_ptr<IoBuffer>& message) {
    if (linkState() != LinkState::kHandshaking) {
        VESK_LOG_REPEATABLE("TLS message refused in state %s", linkStateName(linkState()));
        return vesk::STATUS_UNEXPECTED_MESSAGE;
    }
    IoBuffer out;
    int result = mSsl->handshake(messageBody(*message),
                                 static_cast<unsigned int>(messageBodyLength(*message)), &out);
    if (result < 0) {
        if (out.size() > 0) {
            sendUnencrypted(out);
        } else {
            failAuthentication(vesk::STATUS_AUTHENTICATION_FAILURE);
        }
        return vesk::STATUS_SUCCESS;
    }
    if (result != 1) {
        failAuthentication(vesk::STATUS_AUTHENTICATION_FAILURE);
        return vesk::STATUS_SUCCESS;
    }
    // The completing step can still have output (the client's last flight in TLS 1.3).
    if (out.size() > 0) sendUnencrypted(out);
    int status = mSsl->verifyPeer();
    if (status != vesk::STATUS_SUCCESS) {
        failAuthentication(status);
        return vesk::STATUS_SUCCESS;
    }
    router()->setSslWrapper(mSsl.get());
    sendAuthComplete(vesk::STATUS_SUCCESS);
    setLinkState(LinkState::kAuthenticated);
    return vesk::STATUS_SUCCESS;
}

// Tells the peer first, then marks the link failed, then notifies the host, which may stop the
// link from within the callback. The peer gets the status number as it is, while the host gets an
// enumerator, so a number outside vesk::MessageStatus reaches it as STATUS_AUTHENTICATION_FAILURE.
void Controller::failAuthentication(int status) {
    sendAuthComplete(status);
    setLinkState(LinkState::kFailed);
    veskLog("Shutting down connection due to auth failure.");
    unrecoverableError(vesk::MessageStatus_IsValid(status)
                           ? static_cast<vesk::MessageStatus>(status)
                           : vesk::STATUS_AUTHENTICATION_FAILURE);
}

void Controller::sendAuthComplete(int status) {
    vesk::AuthResponse response;
    response.set_status(status);
    IoBuffer buffer;
    // If the message cannot be marshalled nothing is sent, and the caller carries on with its
    // state change regardless.
    if (router()->marshallProto(vesk::MESSAGE_AUTH_COMPLETE, response, &buffer)) {
        sendUnencrypted(buffer);
    }
}

// Used for handshake bytes, which must travel in the clear because they are what sets up the
// encryption, and for the authentication result that follows them.
void Controller::sendUnencrypted(const IoBuffer& buffer) {
    queueOutgoingUnencrypted(buffer.begin(), buffer.size());
}

int Controller::handleServiceDiscoveryRequest(const vesk::ServiceDiscoveryRequest& request) {
    // Holds for any authenticated link, since kHandshaking is entered only after status 0 was
    // stored; it keeps the handler correct independently of the gate in routeMessage.
    if (!mVersionAccepted.load(std::memory_order_acquire)) {
        return vesk::STATUS_UNEXPECTED_MESSAGE;
    }
    if (mCallbacks) {
        mCallbacks->serviceDiscoveryRequestCallback(
            request.request_string_1(), request.request_string_2(), request.request_string_3(),
            request.request_string_4(), request.device_name(),
            request.phone_info().phone_string_1());
    }
    vesk::ServiceDiscoveryResponse response;
    buildDiscoveryResponse(&response);
    sendMessage(vesk::MESSAGE_SERVICE_DISCOVERY_RESPONSE, response);
    // Pings start after the response has been passed on for sending, so they do not run ahead of
    // discovery.
    if (mPingService) mPingService->start();
    return vesk::STATUS_SUCCESS;
}

// Writes the identity twice, into headunit_info and into the response's own fields, so a new or
// changed identity field belongs in both blocks. The router then adds what the other endpoints
// contribute.
void Controller::buildDiscoveryResponse(vesk::ServiceDiscoveryResponse* response) {
    common::HeadUnitInfo* info = response->mutable_headunit_info();
    info->set_car_manufacturer(mCarManufacturer);
    info->set_car_model(mCarModel);
    info->set_car_year(mCarYear);
    info->set_car_id(mCarId);
    info->set_hu_manufacturer(mHeadUnitManufacturer);
    info->set_hu_model(mHeadUnitModel);
    info->set_hu_sw_build(mHeadUnitSoftwareBuild);
    info->set_hu_sw_version(mHeadUnitSoftwareVersion);

    response->set_car_manufacturer(mCarManufacturer);
    response->set_car_model(mCarModel);
    response->set_car_year(mCarYear);
    response->set_car_id(mCarId);
    // The host stores a plain int, which may match no enumerator; the field is then left unset and
    // the rest of the response still goes out.
    if (vesk::DriverPosition_IsValid(mDriverPosition)) {
        response->set_driver_position(static_cast<vesk::DriverPosition>(mDriverPosition));
    } else {
        veskLog("Invalid driver position %d left out of service discovery", mDriverPosition);
    }
    response->set_hu_manufacturer(mHeadUnitManufacturer);
    response->set_hu_model(mHeadUnitModel);
    response->set_hu_sw_build(mHeadUnitSoftwareBuild);
    response->set_hu_sw_version(mHeadUnitSoftwareVersion);
    response->set_session_configuration(mSessionConfiguration);
    response->set_hu_name(mHeadUnitName);

    router()->populateServiceDiscoveryResponse(response);
    // Merging overwrites only the fields that the router's configuration has set, so values
    // already placed in the response by the populate call survive otherwise.
    response->mutable_connection_configuration()->MergeFrom(router()->getConnectionConfiguration());
    response->set_services_withheld(false);
}

// Answers whether or not the host is notified. The timestamp goes back unchanged so the sender can
// match the reply to its request, and data is copied only when present, so its absence is mirrored
// too.
int Controller::handlePingRequest(const vesk::PingRequest& request) {
    if (request.has_report_ping() && request.report_ping() && mCallbacks) {
        mCallbacks->pingRequestCallback(request.timestamp());
    }
    vesk::PingResponse response;
    response.set_timestamp(request.timestamp());
    if (request.has_data()) response.set_data(request.data());
    sendMessage(vesk::MESSAGE_PING_RESPONSE, response);
    return vesk::STATUS_SUCCESS;
}

int Controller::handlePingResponse(const vesk::PingResponse& response) {
    // The timestamp is the peer's echo of one sent by sendPingRequest, which lets the ping service
    // work out the round trip.
    if (mPingService) mPingService->pingResponseCallback(response.timestamp());
    return vesk::STATUS_SUCCESS;
}

int Controller::handleNavFocusRequest(const vesk::NavFocusRequestNotification& request) {
    if (mCallbacks) mCallbacks->navigationFocusCallback(request.focus_type());
    return vesk::STATUS_SUCCESS;
}

int Controller::handleByeByeRequest(const vesk::ByeByeRequest& request) {
    if (mCallbacks) mCallbacks->byeByeRequestCallback(request.reason());
    return vesk::STATUS_SUCCESS;
}

int Controller::handleByeByeResponse(const vesk::ByeByeResponse& /*response*/) {
    if (mCallbacks) mCallbacks->byeByeResponseCallback();
    return vesk::STATUS_SUCCESS;
}

int Controller::handleVoiceSession(const vesk::VoiceSessionNotification& notification) {
    if (mCallbacks) mCallbacks->voiceSessionNotificationCallback(notification.status());
    return vesk::STATUS_SUCCESS;
}

int Controller::handleAudioFocusRequest(const vesk::AudioFocusRequestNotification& request) {
    if (mCallbacks) mCallbacks->audioFocusRequestCallback(request.request());
    return vesk::STATUS_SUCCESS;
}

int Controller::handleCarConnectedDevicesRequest(
    const vesk::CarConnectedDevicesRequest& /*request*/) {
    if (mCallbacks) mCallbacks->carConnectedDevicesRequestCallback();
    return vesk::STATUS_SUCCESS;
}

int Controller::handleUserSwitchRequest(const vesk::UserSwitchRequest& request) {
    if (!mCallbacks) return vesk::STATUS_SUCCESS;
    ConnectedDeviceStruct device;
    // A request without a selected device still reaches the host, carrying the schema's default
    // name and id.
    device.name = request.selected_device().device_name();
    device.id = request.selected_device().device_id();
    mCallbacks->userSwitchRequestCallback(device);
    return vesk::STATUS_SUCCESS;
}

int Controller::handleBatteryStatus(const vesk::BatteryStatusNotification& status) {
    // The wire values are unsigned; the host takes ints.
    auto clamp = [](uint32_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); };
    // Values above INT_MAX are capped: 3000000000 arrives as 2147483647, where a plain cast would
    // normally give a negative number.
    if (mCallbacks) {
        mCallbacks->batteryStatusNotificationCallback(
            clamp(status.battery_level()), clamp(status.time_remaining()), status.critical());
    }
    return vesk::STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Ping service side and host senders.

void Controller::unrecoverableError(vesk::MessageStatus status) {
    if (mCallbacks) mCallbacks->unrecoverableErrorCallback(status);
}

void Controller::sendPingRequest(int64_t timestamp, bool report) {
    vesk::PingRequest request;
    request.set_timestamp(timestamp);
    request.set_report_ping(report);
    sendMessage(vesk::MESSAGE_PING_REQUEST, request);
}

void Controller::onHighLatency(std::vector<int> latencies) {
    if (mCallbacks) mCallbacks->highLatencyCallback(latencies);
}

void Controller::onNormalLatency(std::vector<int> latencies) {
    if (mCallbacks) mCallbacks->normalLatencyCallback(latencies);
}

// Opens the exchange and leaves the state at kAwaitingVersion; the answer comes in through
// handleVersionResponse. Callbacks and credentials must be set earlier, since that answer starts
// authentication at once.
int Controller::start() {
    // Type, major and minor, then the serialized (empty) options.
    vesk::VersionRequestOptions options;
    std::string serialized = options.SerializeAsString();
    // Each 16-bit field is written as a zero high byte and one low byte, so type, major and minor
    // must each stay below 256. Major 4 becomes 00 04. The initializer list keeps the zero bytes
    // that a C string would end at.
    std::string bytes = {0x00, static_cast<char>(vesk::MESSAGE_VERSION_REQUEST), 0x00,
                         static_cast<char>(vesk::PROTOCOL_MAJOR_VERSION), 0x00,
                         static_cast<char>(vesk::PROTOCOL_MINOR_VERSION)};
    bytes += serialized;
    queueOutgoingUnencrypted(&bytes[0], static_cast<unsigned int>(bytes.size()));
    veskLog("Starting link. Requested protocol version: %u.%u",
            static_cast<unsigned>(vesk::PROTOCOL_MAJOR_VERSION),
            static_cast<unsigned>(vesk::PROTOCOL_MINOR_VERSION));
    return vesk::STATUS_SUCCESS;
}

void Controller::setNavigationFocus(vesk::NavFocusType type) {
    // A host can cast any int to the enumeration, so the value is checked before it reaches the
    // protobuf setter, which expects a known enumerator. The other senders with an enum argument
    // do the same.
    if (!vesk::NavFocusType_IsValid(type)) {
        veskLog("Invalid navigation focus type %d not sent", static_cast<int>(type));
        return;
    }
    vesk::NavFocusNotification notification;
    notification.set_focus_type(type);
    sendMessage(vesk::MESSAGE_NAV_FOCUS_NOTIFICATION, notification);
}

void Controller::setAudioFocus(vesk::AudioFocusStateType state, bool flag) {
    if (!vesk::AudioFocusStateType_IsValid(state)) {
        veskLog("Invalid audio focus state %d not sent", static_cast<int>(state));
        return;
    }
    vesk::AudioFocusNotification notification;
    notification.set_focus_state(state);
    notification.set_flag_2(flag);
    sendMessage(vesk::MESSAGE_AUDIO_FOCUS_NOTIFICATION, notification);
}

void Controller::setCallAvailability(bool available) {
    vesk::CallAvailabilityStatus status;
    status.set_available_for_calls(available);
    sendMessage(vesk::MESSAGE_CALL_AVAILABILITY_STATUS, status);
}

void Controller::sendUserSwitchResponse(vesk::UserSwitchStatus status,
                                        ConnectedDeviceStruct device) {
    if (!vesk::UserSwitchStatus_IsValid(status)) {
        veskLog("Invalid user switch status %d not sent", static_cast<int>(status));
        return;
    }
    vesk::UserSwitchResponse response;
    response.set_status(status);
    response.mutable_selected_device()->set_device_name(device.name);
    response.mutable_selected_device()->set_device_id(device.id);
    sendMessage(vesk::MESSAGE_USER_SWITCH_RESPONSE, response);
}

void Controller::sendByeByeRequest(vesk::ByeByeReason reason) {
    if (!vesk::ByeByeReason_IsValid(reason)) {
        veskLog("Invalid bye-bye reason %d not sent", static_cast<int>(reason));
        return;
    }
    vesk::ByeByeRequest request;
    request.set_reason(reason);
    sendMessage(vesk::MESSAGE_BYEBYE_REQUEST, request);
}

void Controller::sendByeByeResponse() {
    vesk::ByeByeResponse response;
    sendMessage(vesk::MESSAGE_BYEBYE_RESPONSE, response);
}

void Controller::sendCarConnectedDevices(const std::vector<ConnectedDeviceStruct>& devices,
                                         bool flag2, bool flag3) {
    // An empty list still produces a message, with the two flags and no devices, so the phone gets
    // an answer either way.
    vesk::CarConnectedDevices message;
    for (const ConnectedDeviceStruct& device : devices) {
        vesk::ConnectedDevice* entry = message.add_connected_devices();
        entry->set_device_name(device.name);
        entry->set_device_id(device.id);
    }
    message.set_flag_2(flag2);
    message.set_flag_3(flag3);
    sendMessage(vesk::MESSAGE_CAR_CONNECTED_DEVICES_RESPONSE, message);
}

// Announces one service after discovery by letting the endpoint fill a throwaway response and
// moving its entry into the update. The endpoint needs no separate code for updates this way.
int Controller::sendServiceDiscoveryUpdate(ProtocolEndpointBase* endpoint) {
    if (endpoint == nullptr) return vesk::STATUS_INTERNAL_ERROR;
    vesk::ServiceDiscoveryResponse scratch;
    endpoint->addDiscoveryInfo(&scratch);
    if (scratch.services_size() < 1) {
        veskLog("Service %d added no discovery entry; no update sent", endpoint->serviceId());
        return vesk::STATUS_INTERNAL_ERROR;
    }
    vesk::ServiceDiscoveryUpdate update;
    // Only the first entry is sent, even if the endpoint added more. Swapping takes its contents
    // without a deep copy, which is fine because scratch is discarded.
    update.mutable_service()->Swap(scratch.mutable_services(0));
    return sendMessage(vesk::MESSAGE_SERVICE_DISCOVERY_UPDATE, update);
}

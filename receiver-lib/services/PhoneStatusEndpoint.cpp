/*
 * Passes the phone's call list to the host and sends instrument-cluster actions back. A
 * PHONE_STATUS message goes from routeMessage through kRoutes to handlePhoneStatus, which copies
 * it into plain records for a single callback. reportAction runs the other way and does not need
 * the callbacks.
 */
#include "PhoneStatusEndpoint.h"

#include <vector>

#include "InstrumentClusterAction.h"
#include "RecordCopies.h"
#include "protos.pb.h"

const Route<PhoneStatusEndpoint> PhoneStatusEndpoint::kRoutes[] = {
    route<&PhoneStatusEndpoint::handlePhoneStatus>(vesk::PHONE_STATUS),
};

PhoneStatusEndpoint::PhoneStatusEndpoint(uint8_t serviceId, IMessageRouter* router)
    : ProtocolEndpointBase(serviceId, router) {}

void PhoneStatusEndpoint::setCallbacks(const std::shared_ptr<IPhoneStatusCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

int PhoneStatusEndpoint::routeMessage(uint8_t channel, uint16_t type,
                                      const std::shared_ptr<IoBuffer>& message) {
    return dispatch(*this, kRoutes, channel, type, message);
}

void PhoneStatusEndpoint::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    service->mutable_phone_status_service();
}

void PhoneStatusEndpoint::handlePhoneStatus(const vesk::PhoneStatus& status) {
    // Without callbacks the status is dropped here, after dispatch, and not refused in
    // routeMessage.
    if (!mCallbacks) return;
    // This vector owns the records and must outlive the callback, because the struct passed on
    // holds a bare pointer into it. With no calls numCalls is 0 and the pointer must not be read.
    std::vector<PhoneCallStruct> calls = copyAll<PhoneCallStruct>(
        status.calls(), [](const vesk::PhoneStatus_Call& call, PhoneCallStruct* record) {
            record->state = call.phone_state();
            record->duration = static_cast<int>(call.duration());
            record->number = call.number();
            record->id = call.id();
            record->numberType = call.number_type();
            record->thumbnail = call.thumbnail();
        });
    PhoneStatusStruct record;
    record.calls = calls.data();
    record.numCalls = status.calls_size();
    record.value2 = status.value_2();
    mCallbacks->phoneStatusCallback(record);
}

int PhoneStatusEndpoint::reportAction(const std::string& text2, const std::string& text3,
                                      unsigned int action) {
    // Tested first because the cast below would take any number.
    if (!isInstrumentClusterAction(action)) return vesk::STATUS_INVALID_INPUT;
    vesk::PhoneStatusInput input;
    input.mutable_input()->set_action(
        static_cast<vesk::InstrumentClusterInput_InstrumentClusterAction>(action));
    // An empty text leaves its field unset instead of sending an empty string.
    if (!text2.empty()) input.set_text_2(text2);
    if (!text3.empty()) input.set_text_3(text3);
    return sendMessage(vesk::PHONE_STATUS_INPUT, input);
}

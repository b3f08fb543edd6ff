#include "PhoneStatusEndpoint.h"

#include <vector>

#include "InstrumentClusterAction.h"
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
    if (!mCallbacks) return;
    std::vector<PhoneCallStruct> calls(static_cast<size_t>(status.calls_size()));
    for (int i = 0; i < status.calls_size(); ++i) {
        const vesk::PhoneStatus_Call& call = status.calls(i);
        PhoneCallStruct& record = calls[static_cast<size_t>(i)];
        record.state = call.phone_state();
        record.duration = static_cast<int>(call.duration());
        if (call.has_number()) record.number = call.number();
        if (call.has_id()) record.id = call.id();
        if (call.has_number_type()) record.numberType = call.number_type();
        if (call.has_thumbnail()) record.thumbnail = call.thumbnail();
    }
    PhoneStatusStruct record;
    record.calls = calls.data();
    record.numCalls = status.calls_size();
    record.value2 = status.value_2();
    mCallbacks->phoneStatusCallback(record);
}

int PhoneStatusEndpoint::reportAction(const std::string& text2, const std::string& text3,
                                      unsigned int action) {
    if (!isInstrumentClusterAction(action)) return vesk::STATUS_INVALID_INPUT;
    vesk::PhoneStatusInput input;
    input.mutable_input()->set_action(
        static_cast<vesk::InstrumentClusterInput_InstrumentClusterAction>(action));
    if (!text2.empty()) input.set_text_2(text2);
    if (!text3.empty()) input.set_text_3(text3);
    return sendMessage(vesk::PHONE_STATUS_INPUT, input);
}

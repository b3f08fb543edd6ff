/*
 * Tells the phone when to start and stop navigation updates and passes the incoming ones to the
 * host. Opening the channel triggers start; routeMessage then sends each parsed message to a
 * handler, which forwards it if callbacks are set and, for some types, if certain fields are
 * present. The constructor's settings are used in service discovery, where the cluster type
 * decides whether image options are announced.
 */
#include "NavigationStatusEndpoint.h"

#include "VeskLog.h"
#include "protos.pb.h"

namespace {

// Keeps an undeclared value from reaching the protobuf enum setter. Falling back to ENUM also
// leaves the image settings unused, because addDiscoveryInfo writes them for IMAGE alone.
vesk::NavigationStatusService_InstrumentClusterType checkedClusterType(int type) {
    if (type == vesk::NavigationStatusService::IMAGE ||
        type == vesk::NavigationStatusService::ENUM) {
        return static_cast<vesk::NavigationStatusService_InstrumentClusterType>(type);
    }
    veskLog("Instrument cluster type %d is not valid; using ENUM", type);
    return vesk::NavigationStatusService::ENUM;
}

}  // namespace

// START and STOP have no row because this endpoint sends them and does not handle them as input.
const Route<NavigationStatusEndpoint> NavigationStatusEndpoint::kRoutes[] = {
    route<&NavigationStatusEndpoint::handleNavigationStatus>(
        vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATUS),
    route<&NavigationStatusEndpoint::handleNavigationNextTurnEvent>(
        vesk::INSTRUMENT_CLUSTER_NAVIGATION_TURN_EVENT),
    route<&NavigationStatusEndpoint::handleNavigationDistanceEvent>(
        vesk::INSTRUMENT_CLUSTER_NAVIGATION_DISTANCE_EVENT),
    route<&NavigationStatusEndpoint::handleNavigationState>(
        vesk::INSTRUMENT_CLUSTER_NAVIGATION_STATE),
    route<&NavigationStatusEndpoint::handleNavigationCurrentPosition>(
        vesk::INSTRUMENT_CLUSTER_NAVIGATION_CURRENT_POSITION),
};

NavigationStatusEndpoint::NavigationStatusEndpoint(uint8_t serviceId, IMessageRouter* router,
                                                   int32_t minimumIntervalMs, int32_t imageWidth,
                                                   int32_t imageHeight, int32_t imageColourDepth,
                                                   int instrumentClusterType)
    : ProtocolEndpointBase(serviceId, router),
      mMinimumIntervalMs(minimumIntervalMs),
      mImageWidth(imageWidth),
      mImageHeight(imageHeight),
      mImageColourDepth(imageColourDepth),
      mInstrumentClusterType(checkedClusterType(instrumentClusterType)) {}

void NavigationStatusEndpoint::setCallbacks(
    const std::shared_ptr<INavigationStatusCallbacks>& callbacks) {
    mCallbacks = callbacks;
}

int NavigationStatusEndpoint::start() {
    return sendMessage(vesk::INSTRUMENT_CLUSTER_START, vesk::NavigationStatusStart());
}

int NavigationStatusEndpoint::stop() {
    return sendMessage(vesk::INSTRUMENT_CLUSTER_STOP, vesk::NavigationStatusStop());
}

void NavigationStatusEndpoint::onChannelOpened(uint8_t channel) {
    // Goes first: sendMessage takes no channel argument, so the base class has to know the channel
    // before start() sends on it.
    ProtocolEndpointBase::onChannelOpened(channel);
    start();  // The router has queued the open response already.
}

int NavigationStatusEndpoint::routeMessage(uint8_t channel, uint16_t type,
                                           const std::shared_ptr<IoBuffer>& message) {
    return dispatch(*this, kRoutes, channel, type, message);
}

void NavigationStatusEndpoint::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    vesk::NavigationStatusService* descriptor = service->mutable_navigation_status_service();
    descriptor->set_minimum_interval_ms(mMinimumIntervalMs);
    descriptor->set_type(mInstrumentClusterType);
    if (mInstrumentClusterType == vesk::NavigationStatusService::IMAGE) {
        vesk::NavigationStatusService_ImageOptions* image = descriptor->mutable_image_options();
        image->set_width(mImageWidth);
        image->set_height(mImageHeight);
        image->set_colour_depth(mImageColourDepth);
    }
}

void NavigationStatusEndpoint::handleNavigationStatus(const vesk::NavigationStatus& status) {
    // Forwarded without a presence check, so an absent status reaches the host as the field's
    // default.
    if (mCallbacks) mCallbacks->navigationStatusCallback(status.status());
}

// Angle and number use -1 for absent, so an angle of 0 that was sent stays distinct from one that
// was not. Road, event and image are read without a presence check and fall back to their protobuf
// defaults.
void NavigationStatusEndpoint::handleNavigationNextTurnEvent(
    const vesk::NavigationNextTurnEvent& event) {
    if (!mCallbacks) return;
    // Absent side is 0, not the field's default LEFT; angle comes before number.
    mCallbacks->navigationNextTurnCallback(
        event.road(), event.has_turn_side() ? event.turn_side() : 0, event.event(), event.image(),
        event.has_turn_angle() ? event.turn_angle() : -1,
        event.has_turn_number() ? event.turn_number() : -1);
}

void NavigationStatusEndpoint::handleNavigationDistanceEvent(
    const vesk::NavigationNextTurnDistanceEvent& event) {
    // The display distance cannot be read without its unit, so an update lacking a known unit is
    // dropped whole, even if its distance and time are set.
    if (!mCallbacks || !event.has_display_distance_unit() ||
        event.display_distance_unit() ==
            vesk::NavigationNextTurnDistanceEvent::UNKNOWN_DISTANCE_UNIT) {
        return;
    }
    mCallbacks->navigationNextTurnDistanceCallback(event.distance(), event.time_seconds(),
                                                   event.display_distance_e3(),
                                                   event.display_distance_unit());
}

void NavigationStatusEndpoint::handleNavigationState(const vesk::NavigationState& state) {
    // One step or one destination is enough; a state with neither produces no callback, so the
    // host is not told of it.
    if (mCallbacks && (state.steps_size() > 0 || state.destinations_size() > 0)) {
        mCallbacks->navigationStateCallback(state);
    }
}

void NavigationStatusEndpoint::handleNavigationCurrentPosition(
    const vesk::NavigationCurrentPosition& position) {
    // Any one of the three parts is enough, and the message is passed on whole. With just a
    // current road set the host is still called, so it has to test which parts are present.
    if (mCallbacks && (position.has_step_distance() || position.destination_distances_size() > 0 ||
                       position.has_current_road())) {
        mCallbacks->navigationCurrentPositionCallback(position);
    }
}

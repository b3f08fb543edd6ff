/*
 * Drives a real receiver from a test: messages go in through its router, and outgoing frames are
 * pulled back out with getEncodedFrame. Since pulling has no natural end, a marker message is
 * queued first and frames are read until it reappears. Frames met on the way are sorted by channel
 * into mSent, where sent() picks them up.
 */
#include "ReceiverHarness.h"

#include <stdexcept>

#include "EndpointWire.h"
#include "Frame.h"
#include "Hex.h"
#include "NullControllerCallbacks.h"
#include "PassThroughTlsWrapper.h"
#include "RecordingChannelManager.h"
#include "protos.pb.h"

namespace {

// Queued behind what a test looks at, so draining knows where to stop.
const std::string kMarker("\xFF\xFE\x4D\x4B", 4);

}  // namespace

ReceiverHarness::ReceiverHarness(std::shared_ptr<IControllerCallbacks> callbacks) {
    receiver = std::make_shared<VeskReceiver>(
        std::unique_ptr<ISslWrapper>(new PassThroughTlsWrapper()), nullptr);
    if (!callbacks) callbacks = std::make_shared<NullControllerCallbacks>();
    receiver->init(callbacks);
    receiver->router().setSslWrapper(receiver->controller().sslWrapper());
}

ReceiverHarness::~ReceiverHarness() {
    receiver->shutdown();
}

int ReceiverHarness::open(uint8_t serviceId, uint8_t channel) {
    const int status = openChannelThroughRouter(&receiver->router(), channel, serviceId);
    // Drops what the open itself queued, so the next sent() starts with the test's own messages.
    sent(channel);
    return status;
}

int ReceiverHarness::deliver(uint8_t channel, uint16_t type, const std::string& bodyHex) {
    return feedBytes(&receiver->router(), channel, typedHex(type, bodyHex));
}

void ReceiverHarness::drainUntilMarker(uint8_t channel) {
    // queueOutgoing gets a writable pointer, so it is given a copy and the constant stays intact
    // for the comparison below.
    std::string marker = kMarker;
    if (receiver->router().queueOutgoing(channel, &marker[0],
                                         static_cast<uint32_t>(marker.size())) != 0) {
        throw std::runtime_error("channel not registered");
    }
    IoBuffer frame;
    for (;;) {
        if (!receiver->getEncodedFrame(&frame)) throw std::runtime_error("no marker");
        const uint8_t* p = frame.begin();
        if (frame.size() < FRAME_HEADER_SIZE) throw std::runtime_error("short frame");
        // Each frame body is taken as a whole message, so a fragment would be stored as a false
        // one.
        if ((p[1] & FRAME_FLAG_FRAG_MASK) != 3) throw std::runtime_error("fragmented");
        const std::string body(reinterpret_cast<const char*>(p) + FRAME_HEADER_SIZE,
                               frame.size() - FRAME_HEADER_SIZE);
        if (p[0] == channel && body == kMarker) return;
        // Other channels' messages are kept too: draining channel 3 may read a frame of channel 5,
        // which waits here for sent(5).
        if ((p[1] & FRAME_FLAG_CONTROL) == 0) mSent[p[0]].push_back(toHex(body));
    }
}

std::vector<std::string> ReceiverHarness::sent(uint8_t channel) {
    drainUntilMarker(channel);
    std::vector<std::string> out;
    // Swapping empties the channel's list, so no message is returned twice.
    out.swap(mSent[channel]);
    return out;
}

std::string ReceiverHarness::discoveryHex() {
    vesk::ServiceDiscoveryResponse response;
    receiver->router().populateServiceDiscoveryResponse(&response);
    return toHex(response.SerializeAsString());
}

/*
 * Puts an endpoint under test behind a real router and checks what each incoming message leads to.
 * A forwarding tap is registered in the endpoint's place, and on each delivery it writes the
 * endpoint's result into the harness before the router can act on it. A delivery therefore yields
 * two results, the endpoint's and the router's, and the harness picks which to report. Call attach
 * before open or any delivery, since it creates the tap that these go through. The table runner at
 * the end builds on deliver and sent.
 */
#include "EndpointHarness.h"

#include <gtest/gtest.h>

#include "EndpointWire.h"
#include "Hex.h"
#include "LogCapture.h"
#include "ProtoLogHandler.h"
#include "protos.pb.h"

class EndpointHarness::Tap : public ProtocolEndpointBase {
public:
    // Takes the target's service id, router and raw-message choice, so the router handles the tap
    // as it would the endpoint itself.
    Tap(ProtocolEndpointBase* target, int* lastResult)
        : ProtocolEndpointBase(target->serviceId(), target->router(), target->wantsRawMessages()),
          mTarget(target),
          mLastResult(lastResult) {}

    bool onChannelClosed(uint8_t channel) override { return mTarget->onChannelClosed(channel); }
    bool mayOpenChannel(uint8_t channel) override { return mTarget->mayOpenChannel(channel); }
    void onChannelOpened(uint8_t channel) override { mTarget->onChannelOpened(channel); }
    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override {
        return *mLastResult = mTarget->routeMessage(channel, type, message);
    }
    int handleRawMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message) override {
        return *mLastResult = mTarget->handleRawMessage(channel, message);
    }
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override {
        mTarget->addDiscoveryInfo(response);
    }

private:
    ProtocolEndpointBase* const mTarget;  // Unowned.
    int* const mLastResult;               // The harness's record of the endpoint's result.
};

namespace {
constexpr int kNotReached = 1;  // No MessageStatus the endpoint could return.
}

EndpointHarness::EndpointHarness(uint8_t channel) : mChannel(channel) {}

EndpointHarness::~EndpointHarness() = default;

int EndpointHarness::attach(ProtocolEndpointBase* endpoint, bool openChannel) {
    mEndpoint = endpoint;
    // The tap points into this harness and at the endpoint, so both must outlive its use by the
    // router.
    mTap.reset(new Tap(endpoint, &mEndpointResult));
    if (!mRouterHarness.router.registerService(mTap.get())) return vesk::STATUS_INVALID_SERVICE;
    return openChannel ? open() : vesk::STATUS_SUCCESS;
}

int EndpointHarness::open() {
    return mRouterHarness.openEndpoint(mTap.get(), mChannel);
}

int EndpointHarness::close() {
    return closeChannelThroughRouter(&mRouterHarness.router, mChannel);
}

int EndpointHarness::deliver(uint16_t type, const std::string& bodyHex) {
    return deliverBytes(typedHex(type, bodyHex));
}

int EndpointHarness::deliverBytes(const std::string& bytes) {
    // The marker shows whether the tap was called. If the endpoint returns -253, the tap
    // overwrites the 1 and -253 is reported, whatever the router returned. If the router stops the
    // message with -251, the 1 stays and -251 is reported.
    mEndpointResult = kNotReached;
    mRouterResult = feedBytes(&mRouterHarness.router, mChannel, bytes);
    return mEndpointResult == kNotReached ? mRouterResult : mEndpointResult;
}

std::vector<std::string> EndpointHarness::sent() const {
    return mRouterHarness.channels.sentHex(mChannel);
}

void EndpointHarness::clearSent() {
    mRouterHarness.channels.clearSent();
}

std::string EndpointHarness::descriptorHex() const {
    vesk::ServiceDiscoveryResponse response;
    // Asks the endpoint directly, so this works without an open channel; before attach the result
    // is empty.
    if (mEndpoint != nullptr) mEndpoint->addDiscoveryInfo(&response);
    std::string out;
    for (const vesk::Service& service : response.services()) {
        out += (out.empty() ? "" : " | ") + toHex(service.SerializePartialAsString());
    }
    return out;
}

void expectCases(EndpointHarness& harness, const std::vector<EndpointCase>& cases,
                 const std::function<std::vector<std::string>()>& takeCallbacks) {
    // As the receiver runs: the message library's own lines are logged too.
    VeskUtil::InstallProtobufLogHandler();
    for (const EndpointCase& c : cases) {
        SCOPED_TRACE(c.name);
        harness.clearSent();
        // Drops callbacks left from before this case, so the later check sees only its own.
        takeCallbacks();
        std::vector<std::string> lines;
        int status;
        {
            // The capture ends with this block, so its lines are copied out first.
            LogCapture log;
            status = harness.deliver(c.type, c.bodyHex);
            lines = log.lines();
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(takeCallbacks(), c.callbacks);
        EXPECT_EQ(harness.sent(), c.sentHex);
        // The router's own line for the reply it sends is not the endpoint's.
        std::vector<std::string> own;
        for (const std::string& line : lines) {
            if (line.find("Sending unexpected message on channel") == std::string::npos &&
                line.find("Sending internal error message on channel") == std::string::npos) {
                own.push_back(line);
            }
        }
        if (c.parseLog) {
            // Ends the whole table on a mismatch, because own[0] below needs an entry.
            ASSERT_EQ(own.size(), 1u);
            // rfind from position 0 matches only at the start of the line.
            EXPECT_EQ(own[0].rfind("Failed to parse proto at ", 0), 0u) << own[0];
        } else {
            EXPECT_TRUE(own.empty()) << own.front();
        }
    }
}

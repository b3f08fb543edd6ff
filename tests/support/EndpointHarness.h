#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ProtocolEndpointBase.h"
#include "RecordingChannelManager.h"

// One endpoint behind the real MessageRouter, on one channel: deliver typed messages as the
// phone would, see the endpoint's own result, what was queued and what it advertises.
//   EndpointHarness h; PhoneStatusEndpoint ep(6, &h.router()); h.attach(&ep);
//   h.deliver(vesk::PHONE_STATUS, "0A 04 08 01 10 00");  h.sent();  h.descriptorHex();
// The router sees a tap in the endpoint's place that forwards every call and keeps the
// endpoint's results, so a -253 reads as -253 although the router answers it.
class EndpointHarness {
public:
    explicit EndpointHarness(uint8_t channel = 3);
    ~EndpointHarness();

    EndpointHarness(const EndpointHarness&) = delete;
    EndpointHarness& operator=(const EndpointHarness&) = delete;

    // Registers `endpoint` and, when `open`, opens the channel for it; the open's status.
    // The open response is left out of sent().
    int attach(ProtocolEndpointBase* endpoint, bool open = true);
    // The phone's channel-open request and close notification; their router results.
    int open();
    int close();

    // `type` followed by the bytes of `bodyHex`, through the router; the endpoint's own
    // result, or the router's when it did not reach the endpoint (-251 for a short window).
    int deliver(uint16_t type, const std::string& bodyHex);
    // The message's bytes as given (type included).
    int deliverBytes(const std::string& bytes);
    // The router's result of the last delivery (the queueing result once it answered).
    int routerResult() const { return mRouterResult; }

    // Hex of every message queued on the channel since attach or clearSent, oldest first.
    std::vector<std::string> sent() const;
    void clearSent();
    // Hex of each discovery entry the endpoint adds, joined by " | ".
    std::string descriptorHex() const;

    MessageRouter& router() { return mRouterHarness.router; }
    RecordingChannelManager& channels() { return mRouterHarness.channels; }
    uint8_t channel() const { return mChannel; }

private:
    class Tap;

    const uint8_t mChannel;                     // The endpoint's channel.
    RouterHarness mRouterHarness;               // Real router over a recording channel manager.
    std::unique_ptr<Tap> mTap;                  // Registered in the endpoint's place.
    ProtocolEndpointBase* mEndpoint = nullptr;  // Unowned; outlives the harness's use.
    int mEndpointResult = 0;                    // The endpoint's, of the last delivery.
    int mRouterResult = 0;                      // The router's, of the last delivery.
};

// One row of an endpoint's case table: a message from the phone and all it should lead to.
struct EndpointCase {
    const char* name;
    uint16_t type;
    std::string bodyHex;
    int status;                          // The endpoint's result.
    std::vector<std::string> callbacks;  // What the recording callbacks saw, in order.
    std::vector<std::string> sentHex;    // What was queued on the channel ("00 FF" for -253).
    bool parseLog;                       // One "Failed to parse proto at" line and nothing else
                                         // of the endpoint's; otherwise no line of its own.
};

// Runs every case through `harness` (sent record cleared per case); `takeCallbacks` returns
// what the callbacks saw since it was last called, and forgets it. Captures the log itself:
// no other LogCapture may be alive.
void expectCases(EndpointHarness& harness, const std::vector<EndpointCase>& cases,
                 const std::function<std::vector<std::string>()>& takeCallbacks);

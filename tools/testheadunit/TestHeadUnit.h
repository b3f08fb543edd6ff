#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HeadUnitEvents.h"
#include "IHeadUnitHost.h"
#include "LoopbackListener.h"

class HeadUnitEndpoints;
class TcpTransport;
class VeskReceiver;

struct TestHeadUnitConfig {
    uint16_t port = 0;    // 0: any free port (see TestHeadUnit::port).
    std::string rootPem;  // Root the phone's certificate must chain to.
    std::string certPem;  // The head unit's client certificate.
    std::string keyPem;
    int acceptTimeoutMs = 10000;
    std::string headUnitName = "Vesk Test Head Unit";
    // Also offer navigation status, phone status and media playback status.
    bool statusServices = false;
    // Called on the head unit's thread once the receiver and endpoints are built, before
    // the link starts.
    std::function<void(VeskReceiver&)> onReceiverBuilt;
    // When set, builds and registers the session's endpoints in place of the test head
    // unit's own, on the head unit's thread before the link starts; the function it returns
    // (may be empty) runs once the link threads ended, before the receiver shuts down.
    std::function<std::function<void()>(const std::shared_ptr<VeskReceiver>&)> buildEndpoints;
    // Each event as it arrives (under the event lock; keep it short).
    std::function<void(const HeadUnitEvents::Event&)> eventSink;
};

struct TestHeadUnitOutcome {
    bool accepted = false;
    std::string error;          // Why no session ran.
    bool threadsEnded = false;  // Transport::waitForExit returned.
    double sessionMs = 0;       // From transport start to both threads ended.
    size_t endpointsRegistered = 0;
    std::vector<int> unrecoverableErrors;  // Statuses, in order.
    std::vector<int> batteryLevels;        // Battery notifications taken, in order.
    std::string phoneDeviceName;           // Of the discovery request; empty when none.
    int pingReports = 0;                   // Phone pings that asked to be reported.
    bool byeByeRequested = false;
    std::string linkState;       // Controller state at the end.
    int tlsProtocolVersion = 0;  // 0x0303, 0x0304; 0 when none.
};

// A head unit for one phone: listens on a loopback port, accepts one connection, runs a
// VeskReceiver with every endpoint over a TCP transport, records every callback.
class TestHeadUnit : public IHeadUnitHost {
public:
    explicit TestHeadUnit(TestHeadUnitConfig config);
    ~TestHeadUnit() override;

    bool listen(std::string* error);
    uint16_t port() const { return mListener.port(); }

    // Accepts one phone and runs its session until both transport threads have ended.
    TestHeadUnitOutcome run();
    // Graceful stop from any thread; also ends a run() still waiting for the phone.
    void stop();
    // Runs `fn` on the caller's thread with the live receiver; false when none is live.
    bool withReceiver(const std::function<void(VeskReceiver&)>& fn);

    HeadUnitEvents& events() { return mEvents; }

    // IHeadUnitHost.
    void stopLink(const std::string& why) override;
    Controller& controller() override;

private:
    // The phone's socket once it connected within the accept timeout; else -1 and why in
    // `outcome`.
    int acceptPhone(TestHeadUnitOutcome* outcome);
    // The car's and the head unit's identity, and the TLS credentials.
    void setIdentity(Controller& control);
    // Registers the endpoints and runs the link over `fd` until its threads ended.
    void runSession(const std::shared_ptr<VeskReceiver>& receiver, int fd,
                    TestHeadUnitOutcome* outcome);
    // The configured builder's endpoints, else the test head unit's own into `endpoints`;
    // their number into `count`. The builder's teardown, empty for our own.
    std::function<void()> registerEndpoints(const std::shared_ptr<VeskReceiver>& receiver,
                                            std::unique_ptr<HeadUnitEndpoints>* endpoints,
                                            size_t* count);
    // Starts the receiver and a transport over `fd` and waits for both threads to end.
    void runLink(const std::shared_ptr<VeskReceiver>& receiver, int fd,
                 const std::function<void()>& teardown, TestHeadUnitOutcome* outcome);
    // The link's last state, then teardown, shutdown and the socket closed.
    void endLink(VeskReceiver& receiver, int fd, const std::function<void()>& teardown,
                 TestHeadUnitOutcome* outcome);
    // The live session's receiver and transport (null: none).
    void publish(std::shared_ptr<VeskReceiver> receiver, std::shared_ptr<TcpTransport> transport);

    const TestHeadUnitConfig mConfig;          // As given.
    HeadUnitEvents mEvents;                    // Every callback.
    LoopbackListener mListener;                // The one listening socket.
    std::atomic<bool> mStopRequested{false};   // stop() was called.
    std::mutex mLock;                          // Guards the two pointers below.
    std::shared_ptr<VeskReceiver> mReceiver;   // Live session's receiver, else null.
    std::shared_ptr<TcpTransport> mTransport;  // Live session's transport, else null.
    VeskReceiver* mSessionReceiver = nullptr;  // Receiver of the session; kept until shutdown.
};

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FrameParser.h"
#include "IPhoneServiceHandler.h"
#include "PhoneLink.h"
#include "PhoneServices.h"
#include "PhoneSocket.h"
#include "PhoneTls.h"
#include "Reassembler.h"

namespace testphone {

// What the phone does wrong on purpose.
enum class Misbehaviour {
    None,
    SkipTls,             // Discovery request in plain text right after the version exchange.
    WrongCertificate,    // Presents the configured bad certificate (self-signed if none).
    GarbageFrames,       // Once the session runs: frames of random bytes.
    LyingFragments,      // Once the session runs: a fragmented message whose total lies.
    StopReading,         // Once the session runs: reads nothing more, answers nothing.
    DisconnectMidFrame,  // Once the session runs: half a frame, then closes.
    NoPingAnswers,       // Never answers the head unit's pings; waits for it to give up.
    // Right after the version exchange, without TLS: service discovery requests in plain
    // text, floodMessages of them at most, reading every reply; then waits for the close.
    DiscoveryFlood,
    DiscoveryFloodUnread,  // The same, reading nothing.
};
const char* misbehaviourName(Misbehaviour m);
bool parseMisbehaviour(const std::string& name, Misbehaviour* out);

enum class SessionEnd {
    None,
    ByeByeCompleted,      // The phone's bye-bye was answered (or the head unit's answered).
    HeadUnitClosed,       // The head unit closed the connection.
    RefusedWithoutTls,    // Skip-TLS: no discovery answer without authentication.
    AuthenticationFailed, // AUTH_COMPLETE with a failure status.
    PhoneDisconnected,    // The phone closed the connection on purpose.
    ProtocolError,        // The head unit broke a wire rule (see endDetail).
    Timeout,
    ConnectFailed,
    SocketError,
};
const char* sessionEndName(SessionEnd end);

struct TestPhoneConfig;
// How a session with this configuration should end when the head unit behaves.
SessionEnd expectedSessionEnd(const TestPhoneConfig& config);

struct TestPhoneConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    PhoneTls::Version tlsVersion = PhoneTls::Version::Any;
    std::string rootPem;         // Root the head unit's certificate must chain to.
    std::string certPem;         // The phone's certificate chain.
    std::string keyPem;
    bool verifyHeadUnit = true;  // Ask for and check the head unit's certificate.
    // WrongCertificate presents these (a fresh self-signed "Vesk Phone" when empty).
    std::string wrongCertPem;
    std::string wrongKeyPem;

    Misbehaviour misbehaviour = Misbehaviour::None;
    // Total that LyingFragments announces for its message of about 20000 bytes; 0: the
    // first fragment plus 100 bytes (less than sent).
    uint32_t lyingTotal = 0;
    int floodMessages = 100000;  // Most requests DiscoveryFlood sends.
    int pingCount = 3;           // The phone's own pings once the session runs.
    int pingIntervalMs = 100;
    // Extra bytes in each ping's data (echoed back): above 16 KB both directions fragment.
    int pingPayloadBytes = 0;
    int batteryNotifications = 0;  // Sent numbered (level 1..N) once the session runs.
    bool sendByeBye = true;      // Else waits for the head unit to end the session.
    // Ends the session by closing the TCP connection, in place of the bye-bye.
    bool dropTcp = false;
    // The closing steps also wait until this many head unit pings were answered.
    int waitForHeadUnitPings = 0;
    // Ping settings offered in the version response; 0 leaves them out.
    uint32_t headUnitPingIntervalMs = 0;
    uint32_t headUnitPingTimeoutMs = 0;
    std::string deviceName = "Test Phone";

    int connectTimeoutMs = 5000;
    int stepTimeoutMs = 5000;      // Longest wait for any one answer.
    int sessionTimeoutMs = 30000;  // Whole session.

    std::function<void(const std::string&)> logSink;  // Each step; stdout when empty.
    // Called on the phone's thread once every channel open was answered.
    std::function<void()> onSessionReady;
};

struct PhoneMessage {
    uint8_t channel = 0;
    uint16_t type = 0;
    std::string body;
};

struct TestPhoneResult {
    SessionEnd end = SessionEnd::None;
    std::string endDetail;
    bool connected = false;
    bool versionExchanged = false;
    bool tlsDone = false;              // Phone side of the handshake completed.
    int authStatus = 1;                // AUTH_COMPLETE status; 1 when none arrived.
    std::string tlsVersion;
    std::string tlsCipher;
    std::string headUnitOrganisation;
    bool discoveryAnswered = false;
    std::string headUnitName;
    std::string discoveryCarId;
    int discoveryDriverPosition = -1;  // -1 when absent.
    // Ping settings the discovery response reports; 0 when absent.
    uint32_t discoveryPingIntervalMs = 0;
    uint32_t discoveryPingTimeoutMs = 0;
    std::vector<PhoneChannel> channels;  // In opening order.
    int pingsSent = 0;
    std::vector<double> pingRoundTripsMs;  // Of answered pings, in order.
    int headUnitPingsAnswered = 0;
    int headUnitPingsIgnored = 0;
    int unexpectedReplies = 0;         // 00 FF on any channel.
    int internalErrorReplies = 0;      // 0F FF.
    int framingErrorNotices = 0;       // FF FF.
    int batterySent = 0;
    // LyingFragments: bytes of the message actually sent (its ping timestamp's varint
    // length follows the clock, so the size does too).
    uint32_t lyingMessageBytes = 0;
    int floodSent = 0;                 // DiscoveryFlood: requests written.
    bool headUnitClosed = false;       // The head unit closed its side.
    std::vector<PhoneMessage> controlMessages;  // Other control messages, in arrival order.
    std::vector<PhoneMessage> unhandledMessages;  // Service messages no handler took.
    std::vector<std::string> handlerSummaries;
    std::vector<std::string> steps;    // Every logged line.
    double durationMs = 0;

    int channelsOpened() const;
};

// The phone's side of the link over TCP, run on the calling thread. Single-threaded:
// every hook and scheduled task runs inside run().
class TestPhone : public PhoneLink {
public:
    explicit TestPhone(TestPhoneConfig config);
    ~TestPhone() override;

    // Scenario for every channel of one service kind; register before run().
    void addServiceHandler(ServiceKind kind, std::shared_ptr<IPhoneServiceHandler> handler);

    TestPhoneResult run();
    // From any thread: ends run() at its next wake-up (within about 50 ms).
    void abort() { mAbort.store(true); }

    // PhoneLink.
    bool sendMessage(uint8_t channel, uint16_t type,
                     const google::protobuf::MessageLite& message) override;
    bool sendTyped(uint8_t channel, const std::string& typedBytes) override;
    bool sendWire(const std::string& bytes) override;
    void log(const std::string& line) override;
    void after(int delayMs, std::function<void()> task) override;
    int64_t nowMs() const override;
    const PhoneChannel* channel(uint8_t id) const override;

private:
    enum class State {
        AwaitVersionRequest,
        Handshaking,
        AwaitAuthComplete,
        AwaitDiscovery,
        OpeningChannels,
        Running,
        ByeByeSent,
        AwaitClose,  // The outcome is known; waiting for the head unit to hang up.
        NotReading,  // Stop-reading: the socket is left alone until the peer closes.
        Flooding,    // DiscoveryFlood: writing requests (and reading, unless unread).
        Ended,
    };

    struct Timer {
        std::chrono::steady_clock::time_point due;
        uint64_t order;
        std::function<void()> task;
    };

    using Clock = std::chrono::steady_clock;

    void loop();
    void runTimers();
    void onBytes();
    void onFrame(const WireFrame& frame);
    void onMessage(uint8_t channel, const std::string& message, bool encrypted);
    void onControlMessage(uint16_t type, const std::string& body, bool encrypted);
    void onChannelControl(uint8_t channel, const std::string& message);
    void onServiceMessage(uint8_t channel, uint16_t type, const std::string& body);

    void handleVersionRequest(const std::string& body);
    void handleTls(const std::string& body);
    void handleAuthComplete(const std::string& body);
    void handleDiscoveryResponse(const std::string& body);
    void handleOpenResponse(uint8_t channel, const std::string& body);
    void handlePingRequest(const std::string& body);
    void handlePingResponse(const std::string& body);

    void sendDiscoveryRequest();
    // DiscoveryFlood: writes the next batch of requests; after the last, waits for the close.
    void floodStep();
    bool floodReads() const { return mConfig.misbehaviour == Misbehaviour::DiscoveryFlood; }
    // SkipTls and the floods: no TLS at all.
    bool skipsTls() const;
    void sessionReady();
    void sendPing();
    void maybeFinish();
    void finish();
    void misbehave();

    bool sendFrames(uint8_t channel, const std::string& message, bool control, bool encrypt);
    bool writeFrame(const WireFrame& frame);
    void endSession(SessionEnd end, const std::string& detail);
    void awaitClose(SessionEnd end, const std::string& detail);
    void protocolError(const std::string& detail);
    bool allHandlersDone() const;
    IPhoneServiceHandler* handlerFor(uint8_t channel) const;
    bool tlsUp() const { return mTls.handshakeDone(); }

    TestPhoneConfig mConfig;                  // As given.
    TestPhoneResult mResult;                  // Filled while running.
    State mState = State::AwaitVersionRequest;
    PhoneSocket mSocket;                      // The connection.
    PhoneTls mTls;                            // Server-role TLS.
    FrameParser mParser;                      // Incoming stream.
    std::array<Reassembler, 256> mReassembly; // Per channel.
    std::array<int, 256> mChannelIndex;       // Index into mResult.channels; -1 when none.
    std::map<ServiceKind, std::shared_ptr<IPhoneServiceHandler>> mHandlers;  // Shared.
    std::vector<Timer> mTimers;               // Pending tasks.
    uint64_t mTimerOrder = 0;                 // Keeps equal deadlines in posting order.
    struct PingInFlight {
        Clock::time_point sent;
        std::string data;  // Echo expected in the response.
    };
    std::map<uint32_t, PingInFlight> mPingsInFlight;  // By sequence number.
    uint32_t mPingSequence = 0;               // Last sequence sent.
    Clock::time_point mStart;                 // run() began.
    Clock::time_point mStateDeadline;         // Latest time for the awaited answer.
    bool mReady = false;                      // sessionReady ran.
    bool mFinishing = false;                  // finish() ran.
    std::atomic<bool> mAbort{false};          // Set by abort().
};

}  // namespace testphone

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Controller.h"
#include "Hex.h"
#include "LogCapture.h"
#include "MessageRouter.h"
#include "PingService.h"
#include "RecordingChannelManager.h"
#include "common.pb.h"
#include "protos.pb.h"

namespace {

// TLS wrapper whose handshake steps are scripted.
class ScriptedSsl : public PassThroughTlsWrapper {
public:
    // One scripted answer. Going by the expectations below, -1 with output means the handshake
    // goes on, 1 means it is finished, and -1 without output, 0 or 2 makes the controller give up.
    struct Step {
        int result;
        std::string out;  // hex, written behind the 00 03 type when not empty.
    };
    bool init(const std::string&, const std::string&, const std::string&) override {
        ++initCalls;
        return initResult;
    }
    int handshake(const void* data, unsigned int length, IoBuffer* out) override {
        ++handshakeCalls;
        // A null input is stored as an empty string, so inputs keeps one entry per call and its
        // last entry belongs to the latest call.
        inputs.push_back(data == nullptr ? std::string()
                                         : std::string(static_cast<const char*>(data), length));
        // An exhausted script leaves out untouched and returns -1, which the controller treats as
        // a failed step. A test that queues too few steps therefore ends in an authentication
        // failure, not in a crash.
        if (steps.empty()) return -1;
        // Copied because pop_front destroys the element that front refers to.
        Step step = steps.front();
        steps.pop_front();
        if (!step.out.empty()) {
            // The type bytes belong to the output: a step with "16 03 01" fills the buffer with 00
            // 03 16 03 01, which is the whole message the tests expect to see sent.
            std::string bytes = fromHex("00 03 " + step.out);
            // The buffer has to get its size before the copy, which writes straight into
            // out->data.
            out->reset(static_cast<unsigned int>(bytes.size()));
            std::copy(bytes.begin(), bytes.end(), out->data);
        }
        return step.result;
    }
    int verifyPeer() override {
        ++verifyCalls;
        return verifyResult;
    }

    std::deque<Step> steps;            // Results of the next handshake calls.
    std::vector<std::string> inputs;   // Bytes of every handshake call.
    int handshakeCalls = 0;            // handshake calls so far.
    int verifyCalls = 0;               // verifyPeer calls so far.
    int initCalls = 0;                 // init calls so far.
    int verifyResult = 0;              // What verifyPeer returns.
    bool initResult = true;            // What init returns.
};

// Ping service that records what the controller asks of it.
class RecordingPing : public VeskService::IPingService {
public:
    void applyConnectionConfiguration(const vesk::ConnectionConfiguration& c) override {
        applied.push_back(c.SerializeAsString());
    }
    // An empty configuration, so tests that care about ping settings on the wire register a real
    // PingService with the router instead.
    vesk::ConnectionConfiguration getConnectionConfiguration() override {
        return vesk::ConnectionConfiguration();
    }
    // The callbacks are dropped, so this fake never calls back into the controller. Latency and
    // timeout reports are made by calling the controller directly.
    void setControllerCallbacks(VeskService::IPingControllerCallbacks*) override {}
    void start() override { ++starts; }
    void shutdown() override {}
    bool pingResponseCallback(int64_t timestamp) override {
        responses.push_back(timestamp);
        return true;
    }
    std::vector<std::string> applied;   // Serialized applied configurations.
    std::vector<int64_t> responses;     // Timestamps handed over.
    int starts = 0;                     // start calls.
};

// Host callbacks recorded as text lines.
class RecordingCallbacks : public IControllerCallbacks {
public:
    // Absent strings still leave their commas: a request holding only "P" in its fifth field is
    // recorded as "discovery ,,,,P,".
    void serviceDiscoveryRequestCallback(const std::string& a, const std::string& b,
                                         const std::string& c, const std::string& d,
                                         const std::string& name,
                                         const std::string& phone) override {
        events.push_back("discovery " + a + "," + b + "," + c + "," + d + "," + name + "," + phone);
    }
    void unrecoverableErrorCallback(vesk::MessageStatus status) override {
        events.push_back("error " + std::to_string(status));
    }
    void pingRequestCallback(int64_t t) override { events.push_back("ping " + std::to_string(t)); }
    void navigationFocusCallback(vesk::NavFocusType t) override {
        events.push_back("navFocus " + std::to_string(t));
    }
    void byeByeRequestCallback(vesk::ByeByeReason r) override {
        events.push_back("byeByeRequest " + std::to_string(r));
    }
    void byeByeResponseCallback() override { events.push_back("byeByeResponse"); }
    void voiceSessionNotificationCallback(vesk::VoiceSessionStatus s) override {
        events.push_back("voice " + std::to_string(s));
    }
    void audioFocusRequestCallback(vesk::AudioFocusRequestType r) override {
        events.push_back("audioFocus " + std::to_string(r));
    }
    void carConnectedDevicesRequestCallback() override { events.push_back("carDevices"); }
    void userSwitchRequestCallback(const ConnectedDeviceStruct& d) override {
        events.push_back("userSwitch " + d.name + " " + std::to_string(d.id));
    }
    // The flag is written as 0 or 1, so level 80, time 60 and critical give "battery 80 60 1".
    void batteryStatusNotificationCallback(int level, int time, bool critical) override {
        events.push_back("battery " + std::to_string(level) + " " + std::to_string(time) + " " +
                         std::to_string(critical));
    }
    // Keeps only the number of samples, so a test on this line says nothing about their values or
    // order.
    void highLatencyCallback(std::vector<int> l) override {
        events.push_back("high " + std::to_string(l.size()));
    }
    void normalLatencyCallback(std::vector<int> l) override {
        events.push_back("normal " + std::to_string(l.size()));
    }
    std::vector<std::string> events;  // One line per callback, oldest first.
};

// Endpoint that describes itself with a chosen number of entries. Zero and two entries exercise
// the limits of the discovery update, which carries exactly one.
class DiscoveryEndpoint : public ProtocolEndpointBase {
public:
    DiscoveryEndpoint(uint8_t id, IMessageRouter* router, int entries = 1)
        : ProtocolEndpointBase(id, router), mEntries(entries) {}
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override {
        for (int i = 0; i < mEntries; ++i) {
            vesk::Service* s = response->add_services();
            s->set_id(serviceId());
            // Calling the mutable accessor is enough to mark the sub-message as present. It is
            // serialized with length zero, which is the 52 00 at the end of the update messages
            // checked below.
            s->mutable_phone_status_service();
        }
    }

private:
    int mEntries;  // Entries appended by addDiscoveryInfo.
};

// The points of the link that reach() can drive a controller to. The failed state is not among
// them; tests that need it get there by making a step go wrong.
enum class Stage { kBeforeVersion, kHandshaking, kAuthenticated };

const char* stageName(Stage s) {
    switch (s) {
        case Stage::kBeforeVersion: return "before version";
        case Stage::kHandshaking: return "before authentication";
        case Stage::kAuthenticated: return "authenticated";
    }
    // Reached only by a value outside the enumerators; without it the function could run off its
    // end.
    return "?";
}

// A controller wired the way the receiver wires it, over a recording channel manager.
class ControllerFixture : public ::testing::Test {
protected:
    // The raw pointers are taken before the moves, because a moved-from unique_ptr is null. The
    // router and the channel manager need each other, so both exist as members first and are then
    // linked by their init calls.
    ControllerFixture() {
        auto sslOwned = std::make_unique<ScriptedSsl>();
        auto pingOwned = std::make_unique<RecordingPing>();
        ssl = sslOwned.get();
        ping = pingOwned.get();
        controller = std::make_unique<Controller>(&router, std::move(sslOwned), std::move(pingOwned));
        channels.init(&router);
        router.init(&channels);
        controller->setCallbacks(callbacks);
        router.openControlChannel(controller.get());
    }

    // Sent messages as "P:hex" (plain) or "E:hex" (encrypted); control frames get a "C" too.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& s : channels.sent()) {
            // The channel number is written only when it is not 0, after the flags: an encrypted
            // message on channel 3 begins with "E:3:". Tests on channel 0 can thus compare against
            // the bare hex.
            out.push_back(std::string(s.control ? "C" : "") + (s.encrypted ? "E:" : "P:") +
                          (s.channel == 0 ? "" : std::to_string(s.channel) + ":") + toHex(s.bytes));
        }
        return out;
    }
    // Empties the sent messages and the host events only. The TLS and ping counters keep running,
    // so tests that use them compare against a value taken earlier.
    void clear() {
        channels.clearSent();
        callbacks->events.clear();
    }
    // Puts the type in front of the body, high byte first: type 255 becomes 00 FF and 4095 becomes
    // 0F FF. The result is the router's status, which stays 0 even when the controller answers
    // that the message was unexpected.
    int feed(uint16_t type, const std::string& bodyHex) {
        std::string bytes;
        bytes.push_back(static_cast<char>(type >> 8));
        bytes.push_back(static_cast<char>(type & 0xff));
        bytes += fromHex(bodyHex);
        return feedBytes(&router, 0, bytes);
    }
    // Takes a fresh controller to the given stage along the normal path and then clears the
    // records, so a test sees only what it causes itself. A failed ASSERT here returns from this
    // helper alone; the calling test carries on, with the records not cleared.
    void reach(Stage stage) {
        controller->setClientCreds("root", "cert", "key");
        controller->start();
        if (stage != Stage::kBeforeVersion) {
            // Queued before the version response, because accepting the version makes the first
            // handshake call at once. The step needs output, or the controller would fail instead
            // of entering the handshake.
            ssl->steps.push_back({-1, "16 03 01"});
            // Three 16-bit numbers: major 4, minor 3, status 0 for accepted.
            ASSERT_EQ(0, feed(2, "00 04 00 03 00 00"));
            ASSERT_EQ(Controller::LinkState::kHandshaking, controller->linkState());
        }
        if (stage == Stage::kAuthenticated) {
            // Result 1 ends the handshake, and verifyResult is 0 unless a test changes it, so the
            // peer is accepted and the link becomes authenticated. The bytes fed next are
            // arbitrary, since the scripted wrapper does not look at them.
            ssl->steps.push_back({1, ""});
            ASSERT_EQ(0, feed(3, "16 03 03 00 01 02"));
            ASSERT_EQ(Controller::LinkState::kAuthenticated, controller->linkState());
        }
        clear();
    }

    // The order of declaration matters: members are destroyed from last to first, so the
    // controller goes before the router it points to, and the router before the channel manager.
    RecordingChannelManager channels;
    MessageRouter router;
    ScriptedSsl* ssl = nullptr;      // Owned by the controller.
    RecordingPing* ping = nullptr;   // Owned by the controller.
    // The fixture holds its own reference, so the recorded events can be read whatever the
    // controller does with the one it is given.
    std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>();
    std::unique_ptr<Controller> controller;
};

// Type 255 with no body, the controller's answer to a message it cannot take. It is flagged as
// encrypted in every stage, even before a TLS wrapper is installed.
const char kUnexpected[] = "E:00 FF";

}  // namespace

// Every incoming type in every stage, with a good and a malformed body.
TEST_F(ControllerFixture, DispatchTable) {
    struct Case {
        const char* name;
        uint16_t type;
        const char* body;                 // hex
        Stage stage;
        int status;                       // Router's result.
        std::vector<std::string> sent;    // "..." at the end: prefix match.
        std::vector<std::string> events;  // Host callbacks.
        int handshakeCalls;               // TLS handshake calls caused.
    };
    using S = Stage;
    const std::vector<Case> cases = {
        // Version response.
        {"version ok", 2, "00 04 00 03 00 00", S::kBeforeVersion, 0, {"P:00 03 16 03 01"}, {}, 1},
        {"version 5 bytes", 2, "00 04 00 03 00", S::kBeforeVersion, -251, {}, {}, 0},
        {"version again", 2, "00 04 00 03 00 00", S::kHandshaking, 0, {kUnexpected}, {}, 0},
        {"version short again", 2, "00", S::kHandshaking, 0, {kUnexpected}, {}, 0},
        {"version after auth", 2, "00 04 00 03 00 00", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        // Encapsulated TLS.
        {"tls before version", 3, "16 03 01", S::kBeforeVersion, 0, {kUnexpected}, {}, 0},
        {"tls step", 3, "16 03 03", S::kHandshaking, 0, {"P:00 03 16 03 01"}, {}, 1},
        {"tls empty", 3, "", S::kHandshaking, 0, {"P:00 03 16 03 01"}, {}, 1},
        {"tls after auth", 3, "16 03 03", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        // Service discovery.
        {"discovery before version", 5, "2A 01 50", S::kBeforeVersion, 0, {kUnexpected}, {}, 0},
        {"discovery before auth", 5, "2A 01 50", S::kHandshaking, 0, {kUnexpected}, {}, 0},
        {"discovery", 5, "2A 01 50", S::kAuthenticated, 0, {"E:00 06 ..."}, {"discovery ,,,,P,"}, 0},
        {"discovery malformed", 5, "2A 05 50", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        // Pings.
        {"ping before auth", 11, "08 D2 09", S::kHandshaking, 0, {kUnexpected}, {}, 0},
        {"ping with data", 11, "08 D2 09 1A 01 AB", S::kAuthenticated, 0,
         {"E:00 0C 08 D2 09 12 01 AB"}, {}, 0},
        {"ping without data", 11, "08 D2 09", S::kAuthenticated, 0, {"E:00 0C 08 D2 09"}, {}, 0},
        {"ping reported", 11, "08 D2 09 10 01", S::kAuthenticated, 0, {"E:00 0C 08 D2 09"},
         {"ping 1234"}, 0},
        {"ping no timestamp", 11, "10 01", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        {"ping response", 12, "08 D2 09", S::kAuthenticated, 0, {}, {}, 0},
        {"ping response malformed", 12, "", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        // Host notifications.
        {"nav focus before auth", 13, "08 02", S::kHandshaking, 0, {kUnexpected}, {}, 0},
        {"nav focus", 13, "08 02", S::kAuthenticated, 0, {}, {"navFocus 2"}, 0},
        {"nav focus absent", 13, "", S::kAuthenticated, 0, {}, {"navFocus 1"}, 0},
        {"nav focus malformed", 13, "08", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        {"byebye", 15, "08 01", S::kAuthenticated, 0, {}, {"byeByeRequest 1"}, 0},
        {"byebye before auth", 15, "08 01", S::kBeforeVersion, 0, {kUnexpected}, {}, 0},
        {"byebye no reason", 15, "", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        {"byebye response", 16, "", S::kAuthenticated, 0, {}, {"byeByeResponse"}, 0},
        {"byebye response malformed", 16, "0A", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        {"voice", 17, "08 02", S::kAuthenticated, 0, {}, {"voice 2"}, 0},
        {"voice malformed", 17, "08", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        {"audio focus", 18, "08 03", S::kAuthenticated, 0, {}, {"audioFocus 3"}, 0},
        {"audio focus out of enum", 18, "08 09", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        {"audio focus before auth", 18, "08 03", S::kHandshaking, 0, {kUnexpected}, {}, 0},
        {"car devices", 20, "", S::kAuthenticated, 0, {}, {"carDevices"}, 0},
        {"car devices malformed", 20, "0A", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        {"user switch", 22, "0A 07 0A 03 61 62 63 10 07", S::kAuthenticated, 0, {},
         {"userSwitch abc 7"}, 0},
        {"user switch no device", 22, "", S::kAuthenticated, 0, {}, {"userSwitch  0"}, 0},
        {"user switch malformed", 22, "0A 05 0A", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        {"battery", 23, "08 50 10 3C 18 01", S::kAuthenticated, 0, {}, {"battery 80 60 1"}, 0},
        {"battery huge", 23, "08 FF FF FF FF 0F", S::kAuthenticated, 0, {},
         {"battery 2147483647 0 0"}, 0},
        {"battery no level", 23, "10 3C", S::kAuthenticated, 0, {kUnexpected}, {}, 0},
        {"battery before auth", 23, "08 50", S::kHandshaking, 0, {kUnexpected}, {}, 0},
    };
    // Types the head unit never takes, in every stage.
    std::vector<Case> all = cases;
    for (uint16_t type : {0, 1, 4, 6, 7, 8, 9, 10, 14, 19, 21, 24, 25, 26, 27, 255, 4095, 65535}) {
        for (Stage stage : {S::kBeforeVersion, S::kHandshaking, S::kAuthenticated}) {
            all.push_back({"not taken", type, "08 00", stage, 0, {kUnexpected}, {}, 0});
        }
    }

    for (const Case& c : all) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type) + " " +
                     stageName(c.stage));
        callbacks = std::make_shared<RecordingCallbacks>();
        auto sslOwned = std::make_unique<ScriptedSsl>();
        ssl = sslOwned.get();
        auto pingOwned = std::make_unique<RecordingPing>();
        ping = pingOwned.get();
        controller = std::make_unique<Controller>(&router, std::move(sslOwned), std::move(pingOwned));
        // Each case is a link of its own (the router counts what it refused before
        // authentication per link).
        router.init(&channels);
        router.openControlChannel(controller.get());
        controller->setCallbacks(callbacks);
        reach(c.stage);
        int callsBefore = ssl->handshakeCalls;
        ssl->steps.push_back({-1, "16 03 01"});

        EXPECT_EQ(c.status, feed(c.type, c.body));
        std::vector<std::string> got = sent();
        ASSERT_EQ(c.sent.size(), got.size()) << (got.empty() ? "" : got[0]);
        for (size_t i = 0; i < got.size(); ++i) {
            const std::string& want = c.sent[i];
            if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
                EXPECT_EQ(want.substr(0, want.size() - 3), got[i].substr(0, want.size() - 3));
            } else {
                EXPECT_EQ(want, got[i]);
            }
        }
        EXPECT_EQ(c.events, callbacks->events);
        EXPECT_EQ(c.handshakeCalls, ssl->handshakeCalls - callsBefore);
    }
}

TEST_F(ControllerFixture, StartQueuesTheVersionRequestUnencrypted) {
    LogCapture log;
    EXPECT_EQ(0, controller->start());
    // Type 1, then major 4 and minor 3 as 16-bit numbers. It goes out plain and without
    // credentials having been set, as they are first needed when the version response arrives.
    EXPECT_EQ((std::vector<std::string>{"P:00 01 00 04 00 03"}), sent());
    EXPECT_TRUE(log.contains("Starting link. Requested protocol version: 4.3"));
}

TEST_F(ControllerFixture, Tls12StyleHandshakeAuthenticates) {
    LogCapture log;
    reach(Stage::kBeforeVersion);
    // One step for each message fed below: the version response takes the first, and the two TLS
    // messages take the others.
    ssl->steps = {{-1, "16 03 01 AA"}, {-1, "16 03 03 BB"}, {1, ""}};
    EXPECT_EQ(0, feed(2, "00 04 00 03 00 00"));
    EXPECT_TRUE(log.contains("Phone reported protocol version 4.3"));
    EXPECT_EQ(0, feed(3, "16 03 03 00 01"));
    EXPECT_EQ(Controller::LinkState::kHandshaking, controller->linkState());
    // The wrapper is installed in the channel manager only once the handshake has succeeded, so it
    // is still null between the steps.
    EXPECT_EQ(nullptr, channels.sslWrapper());
    EXPECT_EQ(0, feed(3, "14 03 03 00 01"));
    // The closing 00 04 08 00 reports status 0 and is still plain, although the link counts as
    // authenticated right after it.
    EXPECT_EQ((std::vector<std::string>{"P:00 03 16 03 01 AA", "P:00 03 16 03 03 BB",
                                        "P:00 04 08 00"}),
              sent());
    EXPECT_EQ(ssl, channels.sslWrapper());
    EXPECT_TRUE(router.isAuthenticated());
    EXPECT_EQ(Controller::LinkState::kAuthenticated, controller->linkState());
    // The wrapper gets the body alone, without the two type bytes.
    EXPECT_EQ(fromHex("14 03 03 00 01"), ssl->inputs.back());
    EXPECT_TRUE(log.contains("Link state HANDSHAKING -> AUTHENTICATED"));
    EXPECT_TRUE(callbacks->events.empty());
}

TEST_F(ControllerFixture, Tls13FinalFlightGoesOutBeforeAuthComplete) {
    reach(Stage::kHandshaking);
    // Result 1 together with output: the last bytes must still be sent, and ahead of the status
    // message, or the phone would be told of success before it could finish its own side.
    ssl->steps = {{1, "14 03 03 00 20"}};
    EXPECT_EQ(0, feed(3, "16 03 03 00 7A"));
    EXPECT_EQ((std::vector<std::string>{"P:00 03 14 03 03 00 20", "P:00 04 08 00"}), sent());
    EXPECT_EQ(Controller::LinkState::kAuthenticated, controller->linkState());
}

TEST_F(ControllerFixture, AuthenticationFailures) {
    struct Case {
        const char* name;
        std::vector<ScriptedSsl::Step> steps;  // After the ClientHello step.
        int verify;
        // A negative status is sign-extended to 64 bits and so takes ten varint bytes. For -24 the
        // low seven bits are 68 hex, and the continuation bit turns them into E8; -3 gives FD in
        // the same way.
        const char* authComplete;
        int error;
    };
    const Case cases[] = {
        {"step without output", {{-1, ""}}, 0, "P:00 04 08 FD FF FF FF FF FF FF FF FF 01", -3},
        {"step returns 0", {{0, ""}}, 0, "P:00 04 08 FD FF FF FF FF FF FF FF FF 01", -3},
        {"step returns 2", {{2, "AA"}}, 0, "P:00 04 08 FD FF FF FF FF FF FF FF FF 01", -3},
        {"peer rejected", {{1, ""}}, -3, "P:00 04 08 FD FF FF FF FF FF FF FF FF 01", -3},
        {"peer expired", {{1, ""}}, -24, "P:00 04 08 E8 FF FF FF FF FF FF FF FF 01", -24},
        {"peer not yet valid", {{1, ""}}, -23, "P:00 04 08 E9 FF FF FF FF FF FF FF FF 01", -23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sslOwned = std::make_unique<ScriptedSsl>();
        ssl = sslOwned.get();
        controller = std::make_unique<Controller>(&router, std::move(sslOwned),
                                                  std::make_unique<RecordingPing>());
        router.updateService(controller.get());
        controller->setCallbacks(callbacks);
        controller->onChannelOpened(0);
        reach(Stage::kHandshaking);
        LogCapture log;
        ssl->steps.assign(c.steps.begin(), c.steps.end());
        ssl->verifyResult = c.verify;
        EXPECT_EQ(0, feed(3, "16 03 03"));
        EXPECT_EQ((std::vector<std::string>{c.authComplete}), sent());
        EXPECT_EQ((std::vector<std::string>{"error " + std::to_string(c.error)}), callbacks->events);
        EXPECT_TRUE(log.contains("Shutting down connection due to auth failure."));
        EXPECT_EQ(Controller::LinkState::kFailed, controller->linkState());
        EXPECT_EQ(nullptr, channels.sslWrapper());

        // Nothing more reaches the TLS object, and nothing but 00 FF comes back.
        clear();
        int calls = ssl->handshakeCalls;
        EXPECT_EQ(0, feed(3, "16 03 03"));
        EXPECT_EQ(0, feed(2, "00 04 00 03 00 00"));
        // An empty discovery request and a ping with timestamp 1 are both well formed, so it is
        // the failed state that gets them refused, not their content.
        EXPECT_EQ(0, feed(5, ""));
        EXPECT_EQ(0, feed(11, "08 01"));
        EXPECT_EQ(calls, ssl->handshakeCalls);
        EXPECT_EQ((std::vector<std::string>{kUnexpected, kUnexpected, kUnexpected, kUnexpected}),
                  sent());
        EXPECT_TRUE(callbacks->events.empty());
    }
}

TEST_F(ControllerFixture, UnusableCredentialsAreReported) {
    // Never given credentials, and given credentials the wrapper refused.
    for (bool callInit : {false, true}) {
        SCOPED_TRACE(callInit ? "init failed" : "no credentials");
        auto sslOwned = std::make_unique<ScriptedSsl>();
        ssl = sslOwned.get();
        // Matters only in the pass that calls setClientCreds. Without that call the wrapper is not
        // usable either, and both passes must end in the same -2.
        ssl->initResult = false;
        controller = std::make_unique<Controller>(&router, std::move(sslOwned),
                                                  std::make_unique<RecordingPing>());
        router.updateService(controller.get());
        controller->setCallbacks(callbacks);
        controller->onChannelOpened(0);
        if (callInit) {
            EXPECT_FALSE(controller->setClientCreds("r", "c", "k"));
        }
        clear();
        // An accepted version is where the missing credentials show: the controller reports -2 to
        // the phone and to the host without making a handshake call.
        EXPECT_EQ(0, feed(2, "00 04 00 03 00 00"));
        EXPECT_EQ(0, ssl->handshakeCalls);
        EXPECT_EQ((std::vector<std::string>{"P:00 04 08 FE FF FF FF FF FF FF FF FF 01"}), sent());
        EXPECT_EQ((std::vector<std::string>{"error -2"}), callbacks->events);
        EXPECT_EQ(Controller::LinkState::kFailed, controller->linkState());
    }
}

TEST_F(ControllerFixture, ClientHelloStepWithoutOutputFails) {
    controller->setClientCreds("r", "c", "k");
    // The rule for later steps holds for the first one too: -1 with nothing to send cannot go on,
    // so it fails with -3.
    ssl->steps = {{-1, ""}};
    EXPECT_EQ(0, feed(2, "00 04 00 03 00 00"));
    EXPECT_EQ((std::vector<std::string>{"P:00 04 08 FD FF FF FF FF FF FF FF FF 01"}), sent());
    EXPECT_EQ((std::vector<std::string>{"error -3"}), callbacks->events);
}

TEST_F(ControllerFixture, RefusedVersionIsReportedAndOptionsStillApply) {
    reach(Stage::kBeforeVersion);
    LogCapture log;
    // Status FF FF, then options carrying a ping interval of 500.
    EXPECT_EQ(0, feed(2, "00 04 00 03 FF FF 0A 05 0A 03 10 F4 03"));
    // Unlike an authentication failure, a refused version sends the phone nothing; only the host
    // hears of it, with FF FF read as the signed value -1.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(0, ssl->handshakeCalls);
    EXPECT_EQ((std::vector<std::string>{"error -1"}), callbacks->events);
    EXPECT_EQ(Controller::LinkState::kFailed, controller->linkState());
    EXPECT_FALSE(controller->versionAccepted());
    ASSERT_EQ(0u, ping->applied.size());  // The ping service is not a router listener here.

    // With the real ping service listening, the interval changes whatever the status.
    VeskService::PingService realPing(1000, 3000, 200, 5);
    router.registerConnectionConfigurationListener(&realPing);
    // The first controller is now in the failed state and would answer with 00 FF, so a new one
    // has to receive the second version response.
    auto again = std::make_unique<Controller>(&router, std::make_unique<ScriptedSsl>(),
                                              std::make_unique<RecordingPing>());
    router.updateService(again.get());
    again->onChannelOpened(0);
    EXPECT_EQ(0, feed(2, "00 04 00 03 FF FF 0A 05 0A 03 10 F4 03"));
    // The options nest two messages around 10 F4 03, and F4 03 is 0x74 + 3 * 128 = 500, replacing
    // the 1000 given to the constructor.
    EXPECT_EQ(500, realPing.getIntervalMs());
    // The service is local to the test while the router lives on in the fixture, so it has to be
    // taken off the listener list before it goes away.
    router.unregisterConnectionConfigurationListener(&realPing);
}

TEST_F(ControllerFixture, MalformedVersionOptionsStillAcceptTheVersion) {
    reach(Stage::kBeforeVersion);
    LogCapture log;
    ssl->steps = {{-1, "16 03 01"}};
    // The options announce nine bytes and none follow. That is logged, but the version and status
    // in front of them have been read, so the handshake starts all the same.
    EXPECT_EQ(0, feed(2, "00 04 00 03 00 00 0A 09"));
    EXPECT_TRUE(log.contains("Failed to parse proto at "));
    EXPECT_EQ((std::vector<std::string>{"P:00 03 16 03 01"}), sent());
}

TEST_F(ControllerFixture, DiscoveryWithOnlyTheControllerIsByteExact) {
    controller->mCarManufacturer = "A";
    controller->mCarModel = "B";
    controller->mCarId = "D";
    controller->mHeadUnitManufacturer = "E";
    controller->mHeadUnitSoftwareBuild = "G";
    controller->mHeadUnitSoftwareVersion = "H";
    controller->mHeadUnitName = "N";
    controller->mDriverPosition = vesk::DRIVER_POSITION_LEFT;
    reach(Stage::kAuthenticated);
    EXPECT_EQ(0, feed(5, ""));
    EXPECT_EQ((std::vector<std::string>{"discovery ,,,,,"}), callbacks->events);
    // Fields come in ascending number. Strings the test leaves alone are still written as present
    // and empty, such as 22 00 and 42 00. The block after 8A 01 is field 17 with 0x16 = 22 bytes,
    // which repeats the car and head unit strings under its own numbering.
    EXPECT_EQ((std::vector<std::string>{
                  "E:00 06 12 01 41 1A 01 42 22 00 2A 01 44 30 00 3A 01 45 42 00 4A 01 47 52 01 48 "
                  "68 00 72 01 4E 78 00 82 01 00 8A 01 16 0A 01 41 12 01 42 1A 00 22 01 44 2A 01 "
                  "45 32 00 3A 01 47 42 01 48"}),
              sent());
    // The ping service is started exactly once on the way from a new link to an answered discovery
    // request.
    EXPECT_EQ(1, ping->starts);
}

TEST_F(ControllerFixture, DiscoveryListsServicesAscendingWithPingSettings) {
    DiscoveryEndpoint e3(3, &router), e1(1, &router);
    // Registered as 3 and then 1, so the ascending order checked below cannot come from the order
    // of registration.
    router.registerService(&e3);
    router.registerService(&e1);
    VeskService::PingService realPing(1000, 3000, 200, 5);
    router.registerConnectionConfigurationListener(&realPing);
    controller->mSessionConfiguration = 5;
    controller->mDriverPosition = 77;  // Not a driver position: left out.
    reach(Stage::kAuthenticated);
    LogCapture log;
    // Request with all five strings and phone info.
    EXPECT_EQ(0, feed(5, "0A 01 61 12 01 62 1A 01 63 22 01 64 2A 01 65 32 03 0A 01 66"));
    EXPECT_EQ((std::vector<std::string>{"discovery a,b,c,d,e,f"}), callbacks->events);
    auto messages = channels.sent();
    ASSERT_EQ(1u, messages.size());
    vesk::ServiceDiscoveryResponse response;
    // The first two bytes are the message type and must be cut off before parsing.
    ASSERT_TRUE(response.ParseFromString(messages[0].bytes.substr(2)));
    ASSERT_EQ(2, response.services_size());
    EXPECT_EQ(1, response.services(0).id());
    EXPECT_EQ(3, response.services(1).id());
    EXPECT_FALSE(response.has_driver_position());
    EXPECT_TRUE(log.contains("Invalid driver position 77"));
    EXPECT_EQ(5, response.session_configuration());
    // Checks presence as well as value: a reader could not tell an absent field from false by the
    // value alone.
    EXPECT_TRUE(response.has_services_withheld());
    EXPECT_FALSE(response.services_withheld());
    // B8 17 is 0x38 + 23 * 128 = 3000, E8 07 is 1000 and C8 01 is 200. The constructor takes 1000
    // before 3000, while on the wire 3000 is field 1 and 1000 is field 2.
    EXPECT_EQ("0A 0B 08 B8 17 10 E8 07 18 C8 01 20 05",
              toHex(response.connection_configuration().SerializeAsString()));
    router.unregisterConnectionConfigurationListener(&realPing);
}

TEST_F(ControllerFixture, PingResponseGoesToThePingService) {
    reach(Stage::kAuthenticated);
    // The request also carries one data byte in field 2; only the timestamp is handed to the ping
    // service.
    EXPECT_EQ(0, feed(12, "08 D2 09 12 01 00"));
    EXPECT_EQ((std::vector<int64_t>{1234}), ping->responses);
}

TEST_F(ControllerFixture, Senders) {
    struct Case {
        const char* name;
        std::function<void(Controller*)> send;
        std::vector<std::string> sent;
    };
    // None of these senders waits for authentication; an open channel 0 is enough. A value outside
    // its enum sends nothing at all. False, zero and empty values are written explicitly, so the
    // nameless device with id 0 still appears as 0A 00 10 00.
    const Case cases[] = {
        {"nav focus", [](Controller* c) { c->setNavigationFocus(vesk::NAV_FOCUS_PROJECTED); },
         {"E:00 0E 08 02"}},
        {"nav focus invalid",
         [](Controller* c) { c->setNavigationFocus(static_cast<vesk::NavFocusType>(7)); }, {}},
        {"audio focus", [](Controller* c) { c->setAudioFocus(vesk::AUDIO_FOCUS_STATE_GAIN, true); },
         {"E:00 13 08 01 10 01"}},
        {"audio focus invalid",
         [](Controller* c) { c->setAudioFocus(static_cast<vesk::AudioFocusStateType>(8), false); },
         {}},
        {"call availability", [](Controller* c) { c->setCallAvailability(false); },
         {"E:00 18 08 00"}},
        {"user switch",
         [](Controller* c) { c->sendUserSwitchResponse(vesk::STATUS_OK, {"x", 3}); },
         {"E:00 19 08 00 12 05 0A 01 78 10 03"}},
        {"user switch invalid",
         [](Controller* c) {
             c->sendUserSwitchResponse(static_cast<vesk::UserSwitchStatus>(1), {"x", 3});
         },
         {}},
        {"byebye request", [](Controller* c) { c->sendByeByeRequest(vesk::DEVICE_SWITCH); },
         {"E:00 0F 08 02"}},
        {"byebye request invalid",
         [](Controller* c) { c->sendByeByeRequest(static_cast<vesk::ByeByeReason>(0)); }, {}},
        {"byebye response", [](Controller* c) { c->sendByeByeResponse(); }, {"E:00 10"}},
        {"car devices",
         [](Controller* c) { c->sendCarConnectedDevices({{"a", 1}, {"", 0}}, false, true); },
         {"E:00 15 0A 05 0A 01 61 10 01 0A 04 0A 00 10 00 10 00 18 01"}},
        {"ping request", [](Controller* c) { c->sendPingRequest(1234, false); },
         {"E:00 0B 08 D2 09 10 00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        c.send(controller.get());
        EXPECT_EQ(c.sent, sent());
    }
    // Nothing goes out while channel 0 is closed.
    controller->onChannelClosed(0);
    // Cleared after closing, so the check below covers the senders alone.
    clear();
    for (const Case& c : cases) c.send(controller.get());
    EXPECT_TRUE(sent().empty());
}

TEST_F(ControllerFixture, ServiceDiscoveryUpdate) {
    DiscoveryEndpoint one(5, &router), none(6, &router, 0), two(7, &router, 2);
    EXPECT_EQ(0, controller->sendServiceDiscoveryUpdate(&one));
    // The entry has 4 bytes: 08 05 is the service id, and 52 00 the empty phone status service.
    EXPECT_EQ((std::vector<std::string>{"E:00 1A 0A 04 08 05 52 00"}), sent());
    clear();
    LogCapture log;
    // An endpoint without an entry leaves nothing to announce, so the call fails with -7 and no
    // message is sent.
    EXPECT_EQ(-7, controller->sendServiceDiscoveryUpdate(&none));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.contains("added no discovery entry"));
    EXPECT_EQ(0, controller->sendServiceDiscoveryUpdate(&two));  // The first entry.
    EXPECT_EQ((std::vector<std::string>{"E:00 1A 0A 04 08 07 52 00"}), sent());
}

TEST_F(ControllerFixture, ReportsReachTheHost) {
    // Errors raised in the router take the same path to the host as those reported to the
    // controller itself.
    router.unrecoverableError(vesk::STATUS_FRAMING_ERROR);
    controller->unrecoverableError(vesk::STATUS_PING_TIMEOUT);
    controller->onHighLatency({1, 2, 3});
    controller->onNormalLatency({1});
    EXPECT_EQ((std::vector<std::string>{"error -251", "error -25", "high 3", "normal 1"}),
              callbacks->events);
}

TEST_F(ControllerFixture, ChannelOpensOnlyAfterAuthentication) {
    DiscoveryEndpoint e1(1, &router);
    router.registerService(&e1);
    reach(Stage::kHandshaking);
    // Registering a service is allowed before authentication, but opening a channel is refused
    // with -3 until the handshake has finished, and the endpoint stays closed.
    EXPECT_EQ(-3, openChannelThroughRouter(&router, 0, 0));
    EXPECT_FALSE(e1.isChannelOpen());
    // One successful step is enough here, because the first handshake call was already made on the
    // way to this stage.
    ssl->steps = {{1, ""}};
    EXPECT_EQ(0, feed(3, "16"));
    EXPECT_EQ(0, openChannelThroughRouter(&router, 2, 1));
    EXPECT_TRUE(e1.isChannelOpen());
}

TEST_F(ControllerFixture, UnrecoverableErrorsReachTheControllerOnServiceZeroOnly) {
    auto again = std::make_unique<Controller>(&router, std::make_unique<ScriptedSsl>(),
                                              std::make_unique<RecordingPing>());
    auto otherHost = std::make_shared<RecordingCallbacks>();
    again->setCallbacks(otherHost);
    ASSERT_TRUE(router.updateService(again.get()));
    router.unrecoverableError(vesk::STATUS_FRAMING_ERROR);
    EXPECT_TRUE(callbacks->events.empty());
    EXPECT_EQ((std::vector<std::string>{"error -251"}), otherHost->events);

    // Service 0 taken by an endpoint that is no controller: nobody to report to.
    DiscoveryEndpoint plain(0, &router);
    ASSERT_TRUE(router.updateService(&plain));
    LogCapture log;
    router.unrecoverableError(vesk::STATUS_FRAMING_ERROR);
    EXPECT_EQ(1u, log.count("Unrecoverable error -251 with no controller registered"));
    EXPECT_EQ(1u, otherHost->events.size());
}

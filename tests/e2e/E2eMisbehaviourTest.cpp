// A phone that misbehaves on purpose: the head unit reports the right status, keeps what
// it had accepted, ends both transport threads, and serves the next phone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Controller.h"
#include "E2eHarness.h"
#include "LogCapture.h"
#include "LogLimit.h"
#include "MessageRouter.h"
#include "SslWrapper.h"
#include "TestCerts.h"
#include "VeskReceiver.h"
#include "protos.pb.h"

using testphone::Misbehaviour;
using testphone::SessionEnd;

namespace {

constexpr int kBattery = 5;  // Numbered messages sent before the misbehaviour.

// The process goes on: a well-behaved phone gets a full session afterwards.
void expectNextPhoneServed() {
    testphone::TestPhoneConfig phone = e2ePhoneConfig();
    phone.pingCount = 1;
    phone.batteryNotifications = 1;
    const E2eRun run = runE2eSession(phone, e2eHeadUnitConfig());
    EXPECT_EQ(run.phone.end, SessionEnd::ByeByeCompleted) << "next phone:" << describe(run);
    EXPECT_EQ(run.headUnit.batteryLevels, oneTo(1));
}

struct MisbehaviourCase {
    const char* name;
    Misbehaviour misbehaviour;
    uint32_t lyingTotal;    // LyingFragments only; 0: first fragment + 100.
    SessionEnd phoneEnd;
    int unrecoverable;      // Status of every unrecoverable error; 0: none may be reported.
    bool acceptedBattery;   // The numbered messages reached the head unit before.
    int framingNotices;     // FF FF notices the phone received.
    const char* linkState;
    const char* logLine;    // A head unit library line that shows the cause.
    bool sentSizeFollows;   // logLine goes on with the size of the message the phone sent.
};

void PrintTo(const MisbehaviourCase& c, std::ostream* os) { *os << c.name; }

class E2eMisbehaviour : public ::testing::TestWithParam<MisbehaviourCase> {
protected:
    LogCapture mLog;  // The head unit library's log lines.
};

}  // namespace

TEST_P(E2eMisbehaviour, HeadUnitReportsKeepsAndEnds) {
    const MisbehaviourCase& c = GetParam();
    testphone::TestPhoneConfig phone = e2ePhoneConfig();
    phone.misbehaviour = c.misbehaviour;
    phone.lyingTotal = c.lyingTotal;
    phone.batteryNotifications = kBattery;
    phone.pingCount = 1;
    if (c.unrecoverable == vesk::STATUS_PING_TIMEOUT) {
        // Only where the timeout is the point: elsewhere a slow machine must not hit it.
        phone.headUnitPingIntervalMs = 100;
        phone.headUnitPingTimeoutMs = 500;
    }
    const E2eRun run = runE2eSession(phone, e2eHeadUnitConfig());

    EXPECT_EQ(run.phone.end, c.phoneEnd) << describe(run);
    EXPECT_EQ(run.phone.end, testphone::expectedSessionEnd(phone));
    EXPECT_EQ(run.phone.framingErrorNotices, c.framingNotices) << describe(run);
    EXPECT_TRUE(run.headUnit.threadsEnded);
    EXPECT_EQ(run.headUnit.linkState, c.linkState);
    if (c.unrecoverable == 0) {
        EXPECT_TRUE(run.headUnit.unrecoverableErrors.empty()) << describe(run);
    } else {
        ASSERT_FALSE(run.headUnit.unrecoverableErrors.empty()) << describe(run);
        for (int status : run.headUnit.unrecoverableErrors) EXPECT_EQ(status, c.unrecoverable);
    }
    EXPECT_EQ(run.headUnit.batteryLevels, c.acceptedBattery ? oneTo(kBattery) : std::vector<int>());
    std::string logLine = c.logLine;
    if (c.sentSizeFollows) {
        ASSERT_GT(run.phone.lyingMessageBytes, 0u) << describe(run);
        logLine += std::to_string(run.phone.lyingMessageBytes);
    }
    EXPECT_TRUE(mLog.contains(logLine)) << logLine << describe(run);
    EXPECT_TRUE(mLog.contains("Reader thread joined"));
    EXPECT_TRUE(mLog.contains("Writer thread joined"));
    expectNextPhoneServed();
}

INSTANTIATE_TEST_SUITE_P(
    Phone, E2eMisbehaviour,
    ::testing::Values(
        // No TLS: discovery is refused with 00 FF and no service is offered.
        MisbehaviourCase{"SkipTls", Misbehaviour::SkipTls, 0, SessionEnd::RefusedWithoutTls, 0,
                         false, 0, "HANDSHAKING", "Sending unexpected message on channel 0", false},
        MisbehaviourCase{"GarbageFrames", Misbehaviour::GarbageFrames, 0,
                         SessionEnd::HeadUnitClosed, vesk::STATUS_FRAMING_ERROR, true, 1,
                         "AUTHENTICATED", "Sending Framing Error notification!", false},
        // 16128 + 100 announced, about 20000 sent: refused as soon as the fragments exceed it.
        MisbehaviourCase{"LyingFragmentsTotalTooSmall", Misbehaviour::LyingFragments, 0,
                         SessionEnd::HeadUnitClosed, vesk::STATUS_FRAMING_ERROR, true, 1,
                         "AUTHENTICATED", "Framing error: expected FRAG_FIRST->message_size=16228",
                         false},
        // 40000 announced, about 20000 sent: refused at the last fragment, which brings
        // what was received to the size the phone sent.
        MisbehaviourCase{"LyingFragmentsTotalTooLarge", Misbehaviour::LyingFragments, 40000,
                         SessionEnd::HeadUnitClosed, vesk::STATUS_FRAMING_ERROR, true, 1,
                         "AUTHENTICATED",
                         "Framing error: expected FRAG_FIRST->message_size=40000, received=", true},
        MisbehaviourCase{"StopReading", Misbehaviour::StopReading, 0, SessionEnd::HeadUnitClosed,
                         vesk::STATUS_PING_TIMEOUT, true, 0, "AUTHENTICATED",
                         "unrecoverable error, ping timeout!", false},
        MisbehaviourCase{"DisconnectMidFrame", Misbehaviour::DisconnectMidFrame, 0,
                         SessionEnd::PhoneDisconnected, 0, true, 0, "AUTHENTICATED",
                         "Encountered fatal error on read.", false}),
    [](const ::testing::TestParamInfo<MisbehaviourCase>& info) { return info.param.name; });

// The phone stops reading while the head unit has megabytes queued for it: the writer
// blocks, the ping timeout asks for a graceful stop, and the stop deadline still ends both
// threads. (The phone itself cannot see the close behind the bytes it does not read.)
TEST(E2eStopReading, StopEndsTheThreadsWhileTheWriterIsBlocked) {
    LogCapture log;
    testphone::TestPhoneConfig phone = e2ePhoneConfig();
    phone.misbehaviour = Misbehaviour::StopReading;
    phone.pingCount = 0;
    phone.headUnitPingIntervalMs = 100;
    phone.headUnitPingTimeoutMs = 500;
    const E2eRun run = runE2eSession(phone, e2eHeadUnitConfig(), [](TestHeadUnit& headUnit) {
        headUnit.withReceiver([](VeskReceiver& receiver) {
            const std::vector<ConnectedDeviceStruct> devices(15, {std::string(1000, 'x'), 1});
            for (int i = 0; i < 1500; ++i) {
                receiver.controller().sendCarConnectedDevices(devices, false, true);
            }
        });
    }, std::chrono::milliseconds(500));
    EXPECT_TRUE(run.headUnit.threadsEnded);
    ASSERT_FALSE(run.headUnit.unrecoverableErrors.empty()) << describe(run);
    for (int status : run.headUnit.unrecoverableErrors) EXPECT_EQ(status, vesk::STATUS_PING_TIMEOUT);
    EXPECT_TRUE(log.contains("Stop is requested"));
    EXPECT_TRUE(log.contains("Transport stop deadline passed, cutting the connection"));
}

TEST(E2eSkipTls, NoDiscoveryAndNoServiceWithoutAuthentication) {
    LogCapture log;
    testphone::TestPhoneConfig phone = e2ePhoneConfig();
    phone.misbehaviour = Misbehaviour::SkipTls;
    const E2eRun run = runE2eSession(phone, e2eHeadUnitConfig());
    EXPECT_EQ(run.phone.end, SessionEnd::RefusedWithoutTls) << describe(run);
    EXPECT_GE(run.phone.unexpectedReplies, 1);
    EXPECT_FALSE(run.phone.discoveryAnswered);
    EXPECT_TRUE(run.phone.channels.empty());
    EXPECT_EQ(run.headUnit.phoneDeviceName, "") << "discovery reached the host without TLS";
    EXPECT_EQ(run.headUnit.linkState, "HANDSHAKING");
}

// A peer without credentials floods the head unit with service discovery requests, which
// are refused before authentication, reading every reply or none. Past the refusal bound
// the link ends with a flood error, and the head unit has logged a few dozen lines: the
// repeated ones the first times only, then what was left out.
TEST(E2eDiscoveryFlood, EndsTheLinkWithFewLinesLogged) {
    struct Case {
        const char* name;
        Misbehaviour misbehaviour;
    };
    const Case cases[] = {
        {"reading every reply", Misbehaviour::DiscoveryFlood},
        {"reading nothing", Misbehaviour::DiscoveryFloodUnread},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        testphone::TestPhoneConfig phone = e2ePhoneConfig();
        phone.misbehaviour = c.misbehaviour;
        phone.floodMessages = 20000;
        phone.sessionTimeoutMs = 30000;
        const E2eRun run = runE2eSession(phone, e2eHeadUnitConfig());

        EXPECT_EQ(run.phone.end, SessionEnd::HeadUnitClosed) << describe(run);
        EXPECT_EQ(run.phone.end, testphone::expectedSessionEnd(phone));
        EXPECT_TRUE(run.phone.headUnitClosed) << describe(run);
        EXPECT_GT(run.phone.floodSent, static_cast<int>(kMaxRefusedBeforeAuthentication));
        EXPECT_LE(run.phone.unexpectedReplies, static_cast<int>(kMaxRefusedBeforeAuthentication));
        EXPECT_FALSE(run.phone.discoveryAnswered);
        EXPECT_TRUE(run.headUnit.threadsEnded);
        EXPECT_EQ(run.headUnit.linkState, "HANDSHAKING");
        EXPECT_EQ(run.headUnit.unrecoverableErrors, std::vector<int>{STATUS_FLOOD_ERROR})
            << describe(run);
        EXPECT_EQ(1u, log.count("unrecoverable error, flood error: the peer sent more than 32 "
                                "messages refused before authentication"));
        // As the first refusals always were.
        EXPECT_TRUE(log.contains("Control message 5 refused in state HANDSHAKING"));
        EXPECT_TRUE(log.contains("Sending unexpected message on channel 0"));
        const size_t burst = VeskUtil::LogLimit::kBurst;
        EXPECT_LE(log.count("Sending unexpected message on channel 0"), burst + 1);
        EXPECT_EQ(1u, log.count("more log lines like \"Sending unexpected message on channel"));
        const std::vector<std::string> lines = log.lines();
        EXPECT_LT(lines.size() + log.traces().size(), 50u) << "lines logged: " << lines.size();
    }
    expectNextPhoneServed();
}

TEST(E2eWrongCertificate, AuthenticationFailsWithTheMatchingStatus) {
    const TestCertSet& certs = testCerts();
    struct Case {
        const char* name;
        const TestCredential* cert;  // nullptr: a fresh self-signed "Vesk Phone".
        testphone::PhoneTls::Version version;
        bool allowExpired;
        int status;
        const char* logLine;
    };
    using V = testphone::PhoneTls::Version;
    const Case cases[] = {
        {"self-signed", nullptr, V::Tls13, true, vesk::STATUS_AUTHENTICATION_FAILURE,
         "Verify returned"},
        {"other root", &certs.phoneOtherRoot, V::Tls13, true, vesk::STATUS_AUTHENTICATION_FAILURE,
         "Verify returned"},
        {"wrong organisation, TLS 1.2", &certs.phoneWrongOrg, V::Tls12, true,
         vesk::STATUS_AUTHENTICATION_FAILURE,
         "Invalid peer certificate: organization name is Vesk Phono"},
        {"wrong organisation, TLS 1.3", &certs.phoneWrongOrg, V::Tls13, true,
         vesk::STATUS_AUTHENTICATION_FAILURE,
         "Invalid peer certificate: organization name is Vesk Phono"},
        {"no organisation", &certs.phoneNoOrg, V::Tls13, true,
         vesk::STATUS_AUTHENTICATION_FAILURE,
         "Invalid peer certificate: organization name not found"},
        {"20-character organisation", &certs.phoneLongOrg, V::Tls13, true,
         vesk::STATUS_AUTHENTICATION_FAILURE, "Peer certificate organization name length too long"},
        {"expired, expired not allowed", &certs.phoneExpired, V::Tls13, false,
         vesk::STATUS_AUTHENTICATION_FAILURE_CERT_EXPIRED, "Verify returned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        testphone::TestPhoneConfig phone = e2ePhoneConfig();
        phone.misbehaviour = Misbehaviour::WrongCertificate;
        phone.tlsVersion = c.version;
        if (c.cert != nullptr) {
            phone.wrongCertPem = c.cert->certPem;
            phone.wrongKeyPem = c.cert->keyPem;
        }
        TestHeadUnitConfig headUnit = e2eHeadUnitConfig();
        const bool allowExpired = c.allowExpired;
        headUnit.onReceiverBuilt = [allowExpired](VeskReceiver& receiver) {
            auto* ssl = dynamic_cast<SslWrapper*>(receiver.controller().sslWrapper());
            ASSERT_NE(ssl, nullptr);
            ssl->setAllowExpired(allowExpired);
        };
        const E2eRun run = runE2eSession(phone, headUnit);
        EXPECT_EQ(run.phone.end, SessionEnd::AuthenticationFailed) << describe(run);
        EXPECT_EQ(run.phone.authStatus, c.status);
        EXPECT_TRUE(run.phone.headUnitClosed) << describe(run);
        EXPECT_FALSE(run.phone.discoveryAnswered);
        EXPECT_EQ(run.headUnit.unrecoverableErrors, std::vector<int>{c.status}) << describe(run);
        EXPECT_EQ(run.headUnit.linkState, "FAILED");
        EXPECT_EQ(run.headUnit.phoneDeviceName, "");
        EXPECT_TRUE(run.headUnit.threadsEnded);
        EXPECT_TRUE(log.contains("Shutting down connection due to auth failure."));
        EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
    }
    LogCapture quiet;
    expectNextPhoneServed();
}

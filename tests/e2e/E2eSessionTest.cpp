// Whole sessions between the test phone and the head unit over loopback TCP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Controller.h"
#include "E2eHarness.h"
#include "LogCapture.h"
#include "TestCerts.h"
#include "VeskReceiver.h"
#include "protos.pb.h"

using testphone::PhoneTls;
using testphone::SessionEnd;

namespace {

// Runs complete phone and head unit sessions in one process and checks them from both sides: the
// phone's record, the head unit's record and the library's log. Each test starts from the shared
// harness configurations, changes just the settings its case needs, and hands them to
// runE2eSession, which returns the finished run for checking. The cases are a clean session, the
// TLS versions and certificate chains, a ping timeout, and a stop with a deep send queue. The log
// capture belongs to the fixture, so it is in place before a test body starts its session.
class E2eSession : public ::testing::Test {
protected:
    LogCapture mLog;  // The head unit library's log lines.
};

// Both checks are needed: the second alone would pass with no channels at all, since zero opened
// equals zero known. The first ties the phone's list to the number of endpoints the head unit
// registered.
void expectAllChannelsOpen(const E2eRun& run) {
    EXPECT_EQ(run.phone.channels.size(), run.headUnit.endpointsRegistered) << describe(run);
    EXPECT_EQ(run.phone.channelsOpened(), static_cast<int>(run.phone.channels.size()))
        << describe(run);
}

}  // namespace

TEST_F(E2eSession, FullSessionFromVersionToByeBye) {
    testphone::TestPhoneConfig phone = e2ePhoneConfig();
    phone.batteryNotifications = 5;
    phone.pingCount = 3;
    phone.headUnitPingIntervalMs = 100;
    // Matches the check for at least two answered head unit pings below. At one ping per 100 ms,
    // two take roughly 0.2 s.
    phone.waitForHeadUnitPings = 2;
    const E2eRun run = runE2eSession(phone, e2eHeadUnitConfig());

    // The phone's view.
    EXPECT_EQ(run.phone.end, SessionEnd::ByeByeCompleted) << describe(run);
    EXPECT_TRUE(run.phone.versionExchanged);
    EXPECT_EQ(run.phone.authStatus, 0);
    EXPECT_EQ(run.phone.headUnitOrganisation, "Vesk Head Unit");
    EXPECT_TRUE(run.phone.discoveryAnswered);
    EXPECT_EQ(run.phone.headUnitName, "Vesk Test Head Unit");
    // Nine is the count without the status services; switching those on raises it to twelve, as
    // the status services test expects.
    EXPECT_EQ(run.headUnit.endpointsRegistered, 9u);
    expectAllChannelsOpen(run);
    EXPECT_EQ(run.phone.pingRoundTripsMs.size(), 3u);
    EXPECT_GE(run.phone.headUnitPingsAnswered, 2);
    EXPECT_EQ(run.phone.unexpectedReplies + run.phone.internalErrorReplies +
                  run.phone.framingErrorNotices,
              0)
        << describe(run);
    EXPECT_TRUE(run.phone.unhandledMessages.empty()) << describe(run);

    // The head unit's view: everything the phone sent arrived, in order.
    EXPECT_TRUE(run.headUnit.threadsEnded);
    EXPECT_TRUE(run.headUnit.unrecoverableErrors.empty()) << describe(run);
    // Comparing the whole vector catches a lost, repeated or swapped level, which a count of five
    // would not.
    EXPECT_EQ(run.headUnit.batteryLevels, oneTo(5));
    EXPECT_EQ(run.headUnit.phoneDeviceName, "Test Phone");
    EXPECT_EQ(run.headUnit.pingReports, 3);
    EXPECT_TRUE(run.headUnit.byeByeRequested);
    EXPECT_EQ(run.headUnit.linkState, "AUTHENTICATED");

    // The version answer's ping interval is what discovery reports; the timeout stays.
    EXPECT_EQ(run.phone.discoveryPingIntervalMs, 100u);
    EXPECT_EQ(run.phone.discoveryPingTimeoutMs, 3000u);
    // The host asked for the graceful stop. Which side ends first is a race: the writer
    // reaching the end marker, or the reader seeing the phone close once the bye-bye
    // response arrived (then the writer leaves on the stop flag).
    EXPECT_TRUE(mLog.contains("Verify returned 1 (OK)"));
    EXPECT_TRUE(mLog.contains("Stop is requested"));
    EXPECT_TRUE(mLog.contains("Writer thread exiting."));
    EXPECT_TRUE(mLog.contains("Reader thread joined"));
    EXPECT_TRUE(mLog.contains("Writer thread joined"));
    EXPECT_FALSE(mLog.contains("Framing error"));
}

TEST_F(E2eSession, AuthenticatesWithEachTlsVersion) {
    const TestCertSet& certs = testCerts();
    // One row per handshake. The phone reports its TLS version as text and the head unit as the
    // protocol number, so a row holds both forms; 0x0303 is TLS 1.2 and 0x0304 is TLS 1.3. The
    // credential is a pointer into the certificate set, not a copy.
    struct Case {
        const char* name;
        PhoneTls::Version version;
        const TestCredential* phone;
        const char* phoneVersion;
        int headUnitVersion;
    };
    const Case cases[] = {
        {"TLS 1.2", PhoneTls::Version::Tls12, &certs.phone, "TLSv1.2", 0x0303},
        {"TLS 1.3", PhoneTls::Version::Tls13, &certs.phone, "TLSv1.3", 0x0304},
        {"TLS 1.2, chain through an intermediate", PhoneTls::Version::Tls12,
         &certs.phoneIntermediate, "TLSv1.2", 0x0303},
        {"TLS 1.3, chain through an intermediate", PhoneTls::Version::Tls13,
         &certs.phoneIntermediate, "TLSv1.3", 0x0304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, lines from an earlier row could satisfy the log check below: the third row
        // expects TLSv1.2 just like the first.
        mLog.clear();
        testphone::TestPhoneConfig phone = e2ePhoneConfig();
        phone.tlsVersion = c.version;
        // The certificate and key must come from the same credential, or the key would not match
        // the certificate presented.
        phone.certPem = c.phone->certPem;
        phone.keyPem = c.phone->keyPem;
        phone.batteryNotifications = 2;
        // 40 KB pings: fragmented both ways, each fragment encrypted on its own.
        phone.pingPayloadBytes = 40000;
        const E2eRun run = runE2eSession(phone, e2eHeadUnitConfig());
        EXPECT_EQ(run.phone.end, SessionEnd::ByeByeCompleted) << describe(run);
        EXPECT_EQ(run.phone.tlsVersion, c.phoneVersion);
        EXPECT_FALSE(run.phone.tlsCipher.empty());
        EXPECT_EQ(run.headUnit.tlsProtocolVersion, c.headUnitVersion);
        // The cipher name is taken from the phone's record rather than fixed here, so the check
        // passes for whichever cipher was negotiated, provided both ends name the same one.
        EXPECT_TRUE(mLog.contains(std::string("SSL version=") + c.phoneVersion + " Cipher name=" +
                                  run.phone.tlsCipher));
        expectAllChannelsOpen(run);
        // This test does not set pingCount, so the three comes from e2ePhoneConfig and has to
        // follow it if that changes.
        EXPECT_EQ(run.phone.pingRoundTripsMs.size(), 3u);
        EXPECT_EQ(run.headUnit.batteryLevels, oneTo(2));
        EXPECT_TRUE(run.headUnit.unrecoverableErrors.empty()) << describe(run);
        EXPECT_TRUE(run.headUnit.threadsEnded);
    }
}

TEST_F(E2eSession, PingTimeoutWhenThePhoneStopsAnswering) {
    testphone::TestPhoneConfig phone = e2ePhoneConfig();
    phone.misbehaviour = testphone::Misbehaviour::NoPingAnswers;
    phone.batteryNotifications = 3;
    phone.headUnitPingIntervalMs = 100;
    // Shorter than the 3000 ms seen in the full session, so the failure comes quickly. It is still
    // five ping intervals long, so several pings may go unanswered first; the check below
    // therefore asks for at least one.
    phone.headUnitPingTimeoutMs = 500;
    const E2eRun run = runE2eSession(phone, e2eHeadUnitConfig());

    EXPECT_EQ(run.phone.end, SessionEnd::HeadUnitClosed) << describe(run);
    EXPECT_TRUE(run.phone.headUnitClosed);
    EXPECT_GE(run.phone.headUnitPingsIgnored, 1);
    EXPECT_EQ(run.phone.headUnitPingsAnswered, 0);
    // Must stop the test on failure, because front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(run.headUnit.unrecoverableErrors.empty()) << describe(run);
    EXPECT_EQ(run.headUnit.unrecoverableErrors.front(), vesk::STATUS_PING_TIMEOUT);
    EXPECT_TRUE(run.headUnit.threadsEnded);
    EXPECT_EQ(run.headUnit.batteryLevels, oneTo(3));
    EXPECT_TRUE(mLog.contains("unrecoverable error, ping timeout!"));
    // The phone's own pings were still answered while the head unit's went unanswered.
    EXPECT_EQ(run.phone.pingRoundTripsMs.size(), 3u);
}

TEST_F(E2eSession, GracefulStopWritesEverythingQueuedOnTheControlChannel) {
    constexpr int kQueued = 400;
    testphone::TestPhoneConfig phone = e2ePhoneConfig();
    // With no bye-bye from the phone, the head unit's own stop is what ends the session, so the
    // phone should see the connection closed by its peer.
    phone.sendByeBye = false;
    phone.pingCount = 0;
    bool queued = false;
    const E2eRun run = runE2eSession(phone, e2eHeadUnitConfig(), [&](TestHeadUnit& headUnit) {
        // Records whether the queueing really ran. The assertion after the session then reports a
        // missed receiver directly, instead of as a confusing list of lost messages.
        queued = headUnit.withReceiver([&](VeskReceiver& receiver) {
            // 400 names of 1000 characters make at least 400 KB of messages, queued in ascending
            // id order.
            for (int i = 0; i < kQueued; ++i) {
                // A sequence number in the device id, a large name so the queue is deep.
                receiver.controller().sendCarConnectedDevices(
                    {ConnectedDeviceStruct{std::string(1000, 'n'), i}}, false, true);
            }
        });
        // Called straight after queueing, so the stop has to let the messages still waiting go out
        // before the writer ends.
        headUnit.stop();
        // After the stop new messages are dropped.
        headUnit.withReceiver([](VeskReceiver& receiver) {
            // The id -1 marks this message: if it reached the phone, it would appear among the
            // collected ids and break the comparison with 0 to 399.
            receiver.controller().sendCarConnectedDevices({ConnectedDeviceStruct{"late", -1}},
                                                          false, true);
        });
    });
    ASSERT_TRUE(queued) << describe(run);

    EXPECT_EQ(run.phone.end, SessionEnd::HeadUnitClosed) << describe(run);
    std::vector<int> ids;
    for (const testphone::PhoneMessage& m : run.phone.controlMessages) {
        // The phone records other control messages too, and these must not be parsed as device
        // lists.
        if (m.type != vesk::MESSAGE_CAR_CONNECTED_DEVICES_RESPONSE) continue;
        vesk::CarConnectedDevices devices;
        ASSERT_TRUE(devices.ParseFromString(m.body));
        // Guards the access to element 0 below.
        ASSERT_EQ(devices.connected_devices_size(), 1);
        ids.push_back(devices.connected_devices(0).device_id());
    }
    std::vector<int> expected;
    for (int i = 0; i < kQueued; ++i) expected.push_back(i);
    // One comparison covers loss, duplicates, order and the late message.
    EXPECT_EQ(ids, expected) << "lost or reordered control messages";
    EXPECT_TRUE(run.headUnit.threadsEnded);
    EXPECT_TRUE(run.headUnit.unrecoverableErrors.empty()) << describe(run);
    // Unlike in the full session, no bye-bye competes with the writer here, so it is expected to
    // reach the end marker itself.
    EXPECT_TRUE(mLog.contains("End of controller queue reached."));
    EXPECT_TRUE(mLog.contains("Graceful exit from writer thread."));
}

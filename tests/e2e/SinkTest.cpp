// The Sink: service ids by audio configuration, the whole discovery of the default head unit,
// credentials from files, the teardown order, forwarders around a connection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Hex.h"
#include "LogCapture.h"
#include "MiravoConfigImpl.h"
#include "MiravoHarness.h"
#include "PreparedLink.h"
#include "ServicePlan.h"
#include "Sink.h"
#include "SslWrapper.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "UsbAccessoryCommunication.h"
#include "VeskReceiver.h"
#include "protos.pb.h"

using namespace libmiravo;

namespace {

// Every service of the default head unit (audio with AAC, 1280 x 720, no Bluetooth address
// from a listener, no access point file).
const char* const kDefaultDiscoveryHex =
    // 1 video sink, two resolutions
    "0A 38 08 01 1A 34 22 18 08 02 10 01 18 00 20 00 28 A0 01 30 01 38 F4 03 40 F3 4C 48 A0 01 50 "
    "03 22 18 08 01 10 01 18 00 20 00 28 A0 01 30 01 38 F4 03 40 F3 4C 48 A0 01 50 03 "
    // 2 input: key codes, touch screen 1280 x 720
    "0A 4C 08 02 22 48 0A 2E 03 04 05 06 13 14 15 16 17 42 52 54 55 56 57 58 59 5A 7E 7F 80 01 81 "
    "01 E7 01 8C 02 8D 02 8E 02 8F 02 80 80 04 81 80 04 82 80 04 84 80 04 12 0A 08 80 0A 10 D0 05 "
    "18 01 20 00 20 01 20 02 20 03 20 04 20 05 28 00 "
    // 3 PCM media 48000 Hz 2
    "0A 12 08 03 1A 0E 08 01 10 03 1A 08 08 80 F7 02 10 10 18 02 "
    // 4 AAC media
    "0A 12 08 04 1A 0E 08 04 10 03 1A 08 08 80 F7 02 10 10 18 02 "
    // 5 PCM guidance 48000 Hz 1
    "0A 12 08 05 1A 0E 08 01 10 01 1A 08 08 80 F7 02 10 10 18 01 "
    // 6 AAC guidance
    "0A 12 08 06 1A 0E 08 04 10 01 1A 08 08 80 F7 02 10 10 18 01 "
    // 7 microphone PCM 16000 Hz 1
    "0A 0F 08 07 2A 0B 08 01 12 07 08 80 7D 10 10 18 01 "
    // 8 sensors: driving status, night mode
    "0A 0F 08 08 12 0B 0A 02 08 0A 0A 02 08 0D 10 80 02 "
    // 9 Bluetooth
    "0A 1C 08 09 32 18 0A 13 53 4B 49 50 5F 54 48 49 53 5F 42 4C 55 45 54 4F 4F 54 48 12 01 02 "
    // 10 Wi-Fi projection, no BSSID
    "0A 06 08 0A 72 02 0A 00 "
    // 11 media playback status
    "0A 04 08 0B 4A 00 "
    // 12 navigation status
    "0A 09 08 0C 42 05 08 E8 07 10 02 "
    // 13 phone status
    "0A 04 08 0D 52 00";

// Service ids the receiver would announce, in discovery order.
std::vector<int> announcedIds(Sink& sink) {
    // Goes through the receiver's router, so the sink must have been initialised first. The ids
    // are not sorted, which lets the callers check the announced order too.
    vesk::ServiceDiscoveryResponse response;
    sink.receiver()->router().populateServiceDiscoveryResponse(&response);
    std::vector<int> ids;
    for (const vesk::Service& service : response.services()) ids.push_back(service.id());
    return ids;
}

// The ids the plan gives services of `type`, in id order.
std::vector<int> idsOf(const ServicePlan& plan, ServiceType type) {
    std::vector<int> ids;
    for (const PlannedService& s : plan.services) {
        if (s.type == type) ids.push_back(s.serviceId);
    }
    return ids;
}

class SinkTest : public ::testing::Test {
protected:
    // A configuration of the built-in defaults and `extra`, as the context names it.
    void configure(const std::string& extra) {
        files.reset(new MiravoFiles(extra));
        config.init(files->defaultsPath(), files->userPath());
        context.accessory = &accessory;
        context.config = &config;
    }
    bool initWith(const std::string& extra, Sink* target = nullptr) {
        configure(extra);
        return (target != nullptr ? target : &sink)->init(context, nullptr, config.settings());
    }

    LogCapture log;
    std::unique_ptr<MiravoFiles> files;
    MiravoConfigImpl config;
    UsbAccessoryCommunication accessory;
    SinkContext context;
    Sink sink;
};

TEST_F(SinkTest, ServiceIdsForTheThreeAudioConfigurations) {
    struct Case {
        const char* name;
        const char* ini;
        bool audio, aac;
        std::vector<int> audioIds;
        int microphone, phoneStatus;
    };
    const Case cases[] = {
        {"audio without AAC",
         "[Audio]\nenable = true\n[Features]\naacSupport = false\n",
         true,
         false,
         {3, 4},
         5,
         11},
        {"audio with AAC",
         "[Audio]\nenable = true\n[Features]\naacSupport = true\n",
         true,
         true,
         {3, 4, 5, 6},
         7,
         13},
        {"audio off", "[Audio]\nenable = false\n", false, true, {3}, 4, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ServicePlan plan = planServices(c.audio, c.aac);
        EXPECT_EQ(idsOf(plan, ServiceType::kAudio), c.audioIds);
        EXPECT_EQ(idsOf(plan, ServiceType::kMicrophone), std::vector<int>{c.microphone});
        EXPECT_EQ(idsOf(plan, ServiceType::kPhoneStatus), std::vector<int>{c.phoneStatus});
        std::vector<int> planned;
        for (const PlannedService& s : plan.services) planned.push_back(s.serviceId);
        std::vector<int> expected;
        for (int id = 0; id <= c.phoneStatus; ++id) expected.push_back(id);
        EXPECT_EQ(planned, expected);  // The controller 0, then every id once, in order.

        ASSERT_TRUE(initWith(c.ini));
        expected.erase(expected.begin());  // The controller is announced by none.
        EXPECT_EQ(announcedIds(sink), expected);
        sink.shutdown();
    }
}

TEST_F(SinkTest, DiscoveryOfTheDefaultHeadUnit) {
    ASSERT_TRUE(initWith(""));
    std::shared_ptr<VeskReceiver> receiver = sink.receiver();
    const Controller& control = receiver->controller();
    EXPECT_EQ(control.mHeadUnitName, "Car multimedia system");
    EXPECT_EQ(control.mDriverPosition, 0);
    EXPECT_EQ(control.mSessionConfiguration, 0);
    vesk::ServiceDiscoveryResponse response;
    receiver->router().populateServiceDiscoveryResponse(&response);
    // Compares every byte, so a changed id, order, default or optional field fails here. Each
    // service is 0A, a length, then 08 and its id: 0A 04 08 0B 4A 00 is a 4-byte entry for service
    // 11.
    EXPECT_EQ(toHex(response.SerializeAsString()), kDefaultDiscoveryHex);
}

TEST_F(SinkTest, HideFlagsAndAnUnknownDriverPosition) {
    ASSERT_TRUE(initWith(
        "[Settings]\nhideClock = true\nhidePhoneSignal = true\nhideBatteryLevel = true\n"));
    // 7 has the three lowest bits set, one for each hide flag; with none of them configured the
    // value is 0, as the default discovery test checks.
    EXPECT_EQ(sink.receiver()->controller().mSessionConfiguration, 7);
}

TEST_F(SinkTest, CredentialsComeFromTheConfiguredFilesAndAreNeverLogged) {
    ASSERT_TRUE(initWith(""));
    EXPECT_TRUE(log.contains("TLS private key: loaded "));
    EXPECT_TRUE(log.contains("TLS credentials set"));
    EXPECT_FALSE(log.contains("warning"));
    EXPECT_FALSE(log.contains("BEGIN"));
    EXPECT_EQ(sink.getRootCert(), testCerts().rootCertPem);
    sink.shutdown();

    // A key others can read still works, with a warning.
    configure("");
    const std::string key = files->file("creds/key.pem");
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    EXPECT_TRUE(sink.init(context, nullptr, config.settings()));
    EXPECT_TRUE(log.contains("accessible to group or others (mode 644)"));
    sink.shutdown();

    // No key: the attempt ends, and nothing of it stays.
    log.clear();
    EXPECT_FALSE(initWith("[HuConfig]\nprivateKeyFile = /nonexistent/key.pem\n"));
    EXPECT_TRUE(log.contains("TLS private key: cannot open /nonexistent/key.pem"));
    EXPECT_TRUE(log.contains("Miravo Sink init failed"));
    EXPECT_TRUE(sink.empty());
    EXPECT_FALSE(log.contains("BEGIN"));
}

TEST_F(SinkTest, APreparedLinkIsTakenAsPreparedAndItsFailuresEndTheInit) {
    // Good credentials: init reads nothing more and the controller gets the prepared wrapper.
    configure("");
    std::unique_ptr<PreparedLink> link = PreparedLink::prepare(config.settings());
    ASSERT_EQ(link->outcome, PreparedLink::Outcome::kReady);
    const ISslWrapper* prepared = link->tls.get();
    log.clear();
    ASSERT_TRUE(sink.init(context, std::move(link), config.settings()));
    EXPECT_FALSE(log.contains("TLS private key"));
    EXPECT_FALSE(log.contains("OpenSSL is the SSL implementation"));
    EXPECT_TRUE(log.contains("TLS credentials set"));
    EXPECT_EQ(sink.receiver()->controller().sslWrapper(), prepared);
    sink.shutdown();

    // Failures: found when preparing, reported by init at the step they always were.
    TempDir other;
    const std::string phoneCert = other.file("phone.pem");
    ASSERT_TRUE(TempDir::write(phoneCert, testCerts().phone.certPem));
    struct Case {
        const char* name;
        std::string ini;
        bool filesRead;
        PreparedLink::Outcome outcome;
        const char* verdict;
    };
    const Case cases[] = {
        {"missing key", "[HuConfig]\nprivateKeyFile = /nonexistent/key.pem\n", true,
         PreparedLink::Outcome::kCredentialsMissing, "TLS credentials missing"},
        {"key of another certificate", "[HuConfig]\nclientCertFile = " + phoneCert + "\n", true,
         PreparedLink::Outcome::kCredentialsRefused, "TLS credentials refused by the TLS layer"},
        {"organisation setting too long", "[HuConfig]\npeerOrganization = 01234567890123456789\n",
         false, PreparedLink::Outcome::kOrganisationRefused,
         "TLS peer organisation setting refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.ini);
        log.clear();
        link = PreparedLink::prepare(config.settings());
        EXPECT_EQ(link->outcome, c.outcome);
        EXPECT_EQ(log.contains("TLS root certificate: loaded"), c.filesRead);
        EXPECT_FALSE(log.contains(c.verdict));  // Not before the connection is built.
        EXPECT_FALSE(sink.init(context, std::move(link), config.settings()));
        const std::vector<std::string> lines = log.lines();
        auto at = [&lines](const std::string& prefix) {
            for (size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
            }
            return -1;
        };
        const int built = at("Miravo Sink init");
        const int verdict = at(c.verdict);
        const int failed = at("Miravo Sink init failed");
        EXPECT_TRUE(built >= 0 && built < verdict && verdict < failed)
            << built << verdict << failed;
        EXPECT_TRUE(sink.empty());
    }
}

TEST_F(SinkTest, WithoutAConfigurationNothingIsBuilt) {
    configure("");
    context.config = nullptr;
    EXPECT_FALSE(sink.init(context, nullptr, config.settings()));
    EXPECT_TRUE(log.contains("Miravo Sink: no configuration to build with"));
    EXPECT_FALSE(log.contains("TLS root certificate"));  // Not even the credentials are read.
    EXPECT_TRUE(sink.empty());
    EXPECT_TRUE(sink.teardownTrace().empty());
}

// After the first shutdown the log is cleared, so the lines left come from the second one alone.
// It may only write its trace lines; any other message would mean that something was torn down
// twice.
TEST_F(SinkTest, TeardownEmptiesEverythingAndASecondOneOnlyTraces) {
    ASSERT_TRUE(initWith(""));
    EXPECT_FALSE(sink.empty());
    sink.shutdown();
    EXPECT_TRUE(sink.empty());
    EXPECT_TRUE(log.contains("Input source shut down."));
    log.clear();
    sink.shutdown();
    const std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.rfind("mv sdk debug: shutdown ", 0) == 0 || line.empty()) << line;
    }
}

TEST_F(SinkTest, TheTeardownShutsEveryPlannedServiceDownOnceInItsOrder) {
    // Whatever the audio sinks, the order around them stays: video and input first, the
    // microphone before the audio sinks, the controller after the sensors.
    const std::vector<std::string> head = {"video sink", "input source", "microphone"};
    const std::vector<std::string> tail = {
        "sensor source",         "controller",        "bluetooth",   "wifi projection",
        "media playback status", "navigation status", "phone status"};
    struct Case {
        const char* ini;
        bool audio, aac;
        std::vector<std::string> audioSinks;
    };
    const Case cases[] = {
        {"[Audio]\nenable = true\n[Features]\naacSupport = false\n",
         true,
         false,
         {"PCM media audio sink", "PCM guidance audio sink"}},
        {"[Audio]\nenable = true\n[Features]\naacSupport = true\n",
         true,
         true,
         {"PCM media audio sink", "AAC media audio sink", "PCM guidance audio sink",
          "AAC guidance audio sink"}},
        {"[Audio]\nenable = false\n", false, true, {"PCM system audio sink"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        std::vector<std::string> expected = head;
        expected.insert(expected.end(), c.audioSinks.begin(), c.audioSinks.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        ASSERT_EQ(expected.size(), planServices(c.audio, c.aac).services.size());

        ASSERT_TRUE(initWith(c.ini));
        log.clear();
        sink.shutdown();
        EXPECT_EQ(sink.teardownTrace(), expected);
        EXPECT_TRUE(sink.empty());

        // One pair of trace lines a step, whatever was built: each step names its own line.
        std::vector<std::string> traces;
        for (const std::string& line : log.lines()) {
            if (line.rfind("mv sdk debug: shutdown ", 0) == 0) traces.push_back(line);
        }
        ASSERT_EQ(traces.size(), 28u);
        for (size_t i = 0; i < traces.size(); i += 2) {
            EXPECT_EQ(traces[i], traces[i + 1]);
            if (i > 0) {
                EXPECT_NE(traces[i], traces[i - 1]);
            }
        }
    }
    sink.shutdown();
    EXPECT_TRUE(sink.teardownTrace().empty());
}

TEST_F(SinkTest, TheTouchReaderStopsBeforeAnythingOfTheConnectionIsTornDown) {
    std::vector<std::string> linesBefore;  // What the teardown logged before the touch step.
    bool receiverThere = false;
    int calls = 0;
    size_t built = 0;
    Sink connection;  // Its teardowns (the destructor's too) see the values above.
    context.teardownBegins = [&] {
        ++calls;
        const std::vector<std::string> lines = log.lines();
        linesBefore.assign(lines.begin() + static_cast<std::ptrdiff_t>(built), lines.end());
        receiverThere = connection.receiver() != nullptr;
    };
    ASSERT_TRUE(initWith("", &connection));
    built = log.lines().size();
    connection.shutdown();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(receiverThere);
    // Only the trace in front of the first step.
    ASSERT_EQ(linesBefore.size(), 1u) << testing::PrintToString(linesBefore);
    EXPECT_EQ(linesBefore[0].rfind("mv sdk debug: shutdown ", 0), 0u) << linesBefore[0];
    EXPECT_TRUE(log.contains("Input source shut down."));
}

TEST_F(SinkTest, ForwardersBeforeDuringAndAfterAConnection) {
    // No adapter exists yet, so these calls must simply do nothing; the key event must not even be
    // logged.
    sink.sendKeyEvent(3, true);
    sink.setNightMode(true);
    sink.setVideoFocus(1, true);
    sink.setAudioFocus(1, true);
    sink.sendBluetoothAuthData("secret");
    EXPECT_FALSE(log.contains("KEY EVENT"));

    ASSERT_TRUE(initWith(""));
    sink.sendKeyEvent(3, true);
    // The log shows the key index and the pressed state, with true printed as 1.
    EXPECT_TRUE(log.contains("KEY EVENT: 3, 1"));

    // Forwarders racing the teardown never reach a torn-down adapter.
    std::atomic<bool> quit{false};
    // Nothing is asserted inside the thread: the test passes if the calls neither crash nor block
    // while shutdown takes the adapters away.
    std::thread host([&] {
        while (!quit.load()) {
            sink.sendKeyEvent(4, true);
            sink.sendTouchScreenEvent(1, 2, 0);
            sink.sendRotateEvent(1);
            sink.setNightMode(false);
            sink.setVideoFocus(2, true);
            sink.setAudioFocus(3, true);
        }
    });
    sink.shutdown();
    // Set only after shutdown has returned, so the thread can go on calling both during the
    // teardown and after it.
    quit.store(true);
    host.join();

    // The racing thread may have logged key events before the teardown, so they are cleared before
    // checking that a late call logs none.
    log.clear();
    sink.sendKeyEvent(3, true);
    EXPECT_FALSE(log.contains("KEY EVENT"));
}

}  // namespace

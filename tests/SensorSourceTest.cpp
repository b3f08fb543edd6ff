/*
 * Exercises SensorSource from both ends: host code reports readings and the phone sends sensor
 * requests, and the bytes queued on one recorded channel are compared with expected hex. Most
 * tests go through a real router; one uses a router whose marshalling fails. The behaviour they
 * pin down is stateful. A reading is kept as the single pending value of its type unless the type
 * was started, the channel is open and a throttle token is available, and a start request answers
 * first and then releases that value. Later tests replace the real clock with a simulated one, and
 * the last two race host threads against requests.
 */
#include "SensorSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Hex.h"
#include "LogCapture.h"
#include "MessageRouter.h"
#include "MonotonicClock.h"
#include "RecordingChannelManager.h"
#include "energy_model.pb.h"
#include "protos.pb.h"
#include "sensors.pb.h"

namespace {

// Shows up as the leading 08 07 of every expected discovery entry, so changing it means changing
// those strings too.
constexpr uint8_t kServiceId = 7;
constexpr uint8_t kChannel = 5;

// Records what the endpoint queues through the real router; can run a hook after the
// next queued message, as if another thread acted at that moment.
class HookedChannelManager : public RecordingChannelManager {
public:
    using RecordingChannelManager::queueOutgoing;
    // Records the message first, so whatever the hook sends lands behind it. The hook is swapped
    // out under the lock but called after the lock is released: hooks report readings that come
    // back into this method on the same thread, or re-arm themselves through runAfterNextQueue,
    // and either would deadlock on the non-recursive mutex. The swap also leaves mHook empty
    // before the call, so a nested send does not run the same hook again.
    int queueOutgoing(int channel, bool controlFrame, void* data, unsigned int length,
                      bool encrypted) override {
        int status =
                RecordingChannelManager::queueOutgoing(channel, controlFrame, data, length, encrypted);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mHookLock);
            hook.swap(mHook);
        }
        if (hook) hook();
        return status;
    }

    // Replaces a hook that has not run yet. Passing nullptr disarms it, because an empty
    // std::function is skipped when the next message is queued.
    void runAfterNextQueue(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mHookLock);
        mHook = std::move(hook);
    }

private:
    std::mutex mHookLock;          // Guards mHook.
    std::function<void()> mHook;   // Runs once, after the next queued message.
};

// A real MessageRouter over the recording channel manager, authenticated, with one sensor
// endpoint opened on kChannel.
struct SensorHarness {
    // The source receives the router's address, so the router must be declared before it; members
    // are built in declaration order and destroyed in reverse, which keeps the router alive as
    // long as the source. Sensors are added before the service is registered and the channel
    // opened.
    explicit SensorHarness(const std::vector<int>& sensors, const std::set<int>& fuelTypes = {},
                           const std::vector<int>& evConnectors = {})
        : source(&router, kServiceId, fuelTypes, evConnectors) {
        channels.init(&router);
        router.init(&channels);
        router.setSslWrapper(&ssl);
        // The cast does no range check, so numbers outside the enum, such as 0 and 25, reach
        // addSensor and test its own validation.
        for (int type : sensors) source.addSensor(static_cast<vesk::SensorType>(type));
        router.registerService(&source);
        open();
    }

    void open() {
        EXPECT_EQ(openChannelThroughRouter(&router, kChannel, kServiceId), 0);
        // Erases control frames only. Sensor messages queued before a reopen stay recorded, and
        // tests that close and open the channel midway rely on finding them in one final take().
        channels.eraseSentIf([](const RecordingChannelManager::Sent& sent) {
            return sent.control;  // The channel-open response.
        });
    }
    void close() { EXPECT_EQ(closeChannelThroughRouter(&router, kChannel), 0); }

    // Hex of every message queued since the last call, oldest first. Each must be an
    // encrypted, non-control message on kChannel.
    std::vector<std::string> take() {
        // Empties the record as well as returning it, so an expectation covers just what was
        // queued since the previous take(). Tests also call it purely to discard responses they do
        // not want to compare.
        std::vector<std::string> out;
        for (const RecordingChannelManager::Sent& sent : channels.sent()) {
            EXPECT_EQ(sent.channel, kChannel);
            EXPECT_FALSE(sent.control);
            EXPECT_TRUE(sent.encrypted);
            out.push_back(toHex(sent.bytes));
        }
        channels.clearSent();
        return out;
    }

    HookedChannelManager channels;  // What the router queued.
    MessageRouter router;           // The real router.
    PassThroughTlsWrapper ssl;      // Installed so channels may be opened.
    SensorSource source;            // Registered under kServiceId.
};

// Router whose marshalling always fails.
class FailingRouter : public IMessageRouter {
public:
    void registerConnectionConfigurationListener(IConnectionConfigurationListener*) override {}
    void unregisterConnectionConfigurationListener(IConnectionConfigurationListener*) override {}
    void applyConnectionConfiguration(const vesk::ConnectionConfiguration&) override {}
    vesk::ConnectionConfiguration getConnectionConfiguration() override { return {}; }
    // Leaves the buffer untouched and reports failure, which is the one behaviour the marshalling
    // test needs from this router.
    bool marshallProto(uint16_t, const google::protobuf::MessageLite&, IoBuffer*) override {
        return false;
    }
    // The comma expression counts the call and still returns 0, so a caller sees success and the
    // count is the sole trace that something was queued.
    int queueOutgoingUnencrypted(uint8_t, void*, unsigned int) override { return ++queued, 0; }
    void setSslWrapper(ISslWrapper*) override {}
    int queueOutgoing(uint8_t, void*, unsigned int) override { return ++queued, 0; }
    void populateServiceDiscoveryResponse(vesk::ServiceDiscoveryResponse*) override {}
    bool closeChannel(uint8_t) override { return false; }

    int queued = 0;  // Messages queued despite the failure.
};

// Builds a message as it arrives on a channel: two bytes of type, high byte first, then the
// protobuf body. Type 0x8001 with body 08 0A gives 80 01 08 0A. An empty body gives a buffer of
// just the two type bytes.
std::shared_ptr<IoBuffer> typedMessage(uint16_t type, const std::string& body) {
    auto buffer = std::make_shared<IoBuffer>(static_cast<unsigned int>(body.size() + 2));
    buffer->data[0] = static_cast<uint8_t>(type >> 8);
    buffer->data[1] = static_cast<uint8_t>(type);
    std::copy(body.begin(), body.end(), buffer->data + 2);
    return buffer;
}

// Encodes the type as field 1 and the rate as field 2; type 10 at rate 0 becomes 08 0A 10 00. A
// rate of -1 takes ten varint bytes, because negative numbers are sign-extended to 64 bits.
std::string requestBody(int type, int64_t rate) {
    vesk::SensorRequest request;
    request.set_type(static_cast<vesk::SensorType>(type));
    request.set_rate(rate);
    return request.SerializeAsString();
}

// Message type 0x8002 followed by field 1 holding status 0.
const std::string kResponseOk = "80 02 08 00";
// The same message with status -9. A negative enum value is sign-extended to 64 bits, so it fills
// a ten-byte varint: the low seven bits of -9 are 0x77, which becomes F7 with the continuation bit
// set, and the final 01 carries bit 63.
const std::string kResponseInvalidSensor = "80 02 08 F7 FF FF FF FF FF FF FF FF 01";

std::vector<int> allSensorTypes() {
    std::vector<int> types;
    for (int type = 1; type <= SensorSource::kSensorTypeCount; ++type) types.push_back(type);
    return types;
}

// Every sensor type declared, the channel open.
class SensorSourceTest : public ::testing::Test {
protected:
    // mSource refers into mHarness, so mHarness has to stay declared first.
    SensorSourceTest() : mHarness(allSensorTypes()), mSource(mHarness.source) {}
    // The simulated time is set through a static call and outlives the fixture, so it is put back
    // to -1 after each test to keep one test's time from leaking into the next.
    ~SensorSourceTest() override { VeskUtil::MonotonicClock::SetSimulatedTimeMs(-1); }

    // Calls the source directly and bypasses the router, so the return value is the source's own
    // status, not one the router has already turned into a reply.
    int request(int type, int64_t rate) {
        return mSource.routeMessage(kChannel, vesk::SENSOR_MESSAGE_REQUEST,
                                    typedMessage(vesk::SENSOR_MESSAGE_REQUEST,
                                                 requestBody(type, rate)));
    }
    std::vector<std::string> take() { return mHarness.take(); }

    SensorHarness mHarness;
    SensorSource& mSource;
};

// ---------------------------------------------------------------------------
// Discovery entry.

TEST(SensorSourceDiscoveryTest, EntriesAreByteExact) {
    struct Case {
        const char* name;
        std::vector<int> sensors;  // In the order the host adds them.
        std::set<int> fuelTypes;
        std::vector<int> evConnectors;
        const char* serviceHex;    // The vesk.Service entry.
        const char* logLine;       // Expected log line, or nullptr.
    };
    // In the first entry, 12 0B opens an 11-byte field 2 holding two sensor entries, 0A 02 08 0A
    // and 0A 02 08 0D: types 10 and 13, ascending although 13 was added first. The bytes 10 80 02
    // are expected even with nothing declared. Connectors are kept only when fuel type 10 is
    // declared, hence {1} with connector 5 loses the connector. The valid ranges differ by list:
    // 10 is a fuel type but not a connector type, while 0 is accepted as a fuel type and refused
    // as a sensor type.
    const Case cases[] = {
            {"head unit set, added out of order", {13, 10}, {}, {},
             "08 07 12 0B 0A 02 08 0A 0A 02 08 0D 10 80 02", nullptr},
            {"nothing declared", {}, {}, {}, "08 07 12 03 10 80 02", nullptr},
            {"duplicates collapse", {3, 1, 3}, {}, {},
             "08 07 12 0B 0A 02 08 01 0A 02 08 03 10 80 02", nullptr},
            {"fuel ascending, connectors in given order", {}, {10, 1}, {5, 1},
             "08 07 12 0B 10 80 02 18 01 18 0A 20 05 20 01", nullptr},
            {"connectors without electric fuel are dropped", {}, {1}, {5},
             "08 07 12 05 10 80 02 18 01", "without FUEL_TYPE_ELECTRIC"},
            {"invalid fuel type dropped", {}, {13, 0}, {}, "08 07 12 05 10 80 02 18 00",
             "fuel type 13 is not valid"},
            {"invalid connector dropped", {}, {10}, {10, 101},
             "08 07 12 07 10 80 02 18 0A 20 65", "EV connector type 10 is not valid"},
            {"invalid sensor type dropped", {25, 0, 24}, {}, {},
             "08 07 12 07 0A 02 08 18 10 80 02", "sensor type 25 is not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before the harness, so that lines logged while the source is constructed and
        // its sensors are added are captured along with those from the discovery call.
        LogCapture log;
        SensorHarness h(c.sensors, c.fuelTypes, c.evConnectors);
        vesk::ServiceDiscoveryResponse response;
        h.router.populateServiceDiscoveryResponse(&response);
        ASSERT_EQ(response.services_size(), 1);
        EXPECT_EQ(toHex(response.services(0).SerializeAsString()), c.serviceHex);
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.contains(c.logLine));
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

// ---------------------------------------------------------------------------
// Requests.

TEST(SensorSourceRequestTest, DeclaredUndeclaredAndMalformed) {
    struct Case {
        const char* name;
        uint16_t type;
        const char* bodyHex;
        int result;
        std::vector<std::string> sent;
        bool parseFailureLogged;
    };
    // A declared type is accepted at any rate, from -1 (nine FF and 01) to the largest int64
    // (eight FF and 7F). An undeclared type gets a response and -9, while a body that does not
    // parse gets no response and -253. The type and rate fields are both required, so leaving
    // either out fails the parse; 0x19 is 25, which is not in the enum and so leaves the type
    // unset. Body 0F is a tag with wire type 7, which protobuf does not define. Wrong message
    // types are refused without a parse attempt, so nothing is logged for them.
    const Case cases[] = {
            {"declared, rate 0", 0x8001, "08 0A 10 00", 0, {kResponseOk}, false},
            {"declared, stop", 0x8001, "08 0D 10 FF FF FF FF FF FF FF FF FF 01", 0,
             {kResponseOk}, false},
            {"declared, large rate", 0x8001, "08 0A 10 FF FF FF FF FF FF FF FF 7F", 0,
             {kResponseOk}, false},
            {"undeclared", 0x8001, "08 03 10 00", -9, {kResponseInvalidSensor}, false},
            {"rate missing", 0x8001, "08 0A", -253, {}, true},
            {"type missing", 0x8001, "10 00", -253, {}, true},
            {"type outside SensorType", 0x8001, "08 19 10 00", -253, {}, true},
            {"type 0", 0x8001, "08 00 10 00", -253, {}, true},
            {"empty body", 0x8001, "", -253, {}, true},
            {"truncated varint", 0x8001, "08 0A 10 FF", -253, {}, true},
            {"bad wire type", 0x8001, "0F", -253, {}, true},
            {"response type from the phone", 0x8002, "08 00", -253, {}, false},
            {"batch type from the phone", 0x8003, "", -253, {}, false},
            {"control type", 0x0007, "08 0A 10 00", -253, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SensorHarness h({vesk::SENSOR_NIGHT_MODE, vesk::SENSOR_DRIVING_STATUS_DATA});
        const std::string body = fromHex(c.bodyHex);
        EXPECT_EQ(h.source.routeMessage(kChannel, c.type, typedMessage(c.type, body)), c.result);
        EXPECT_EQ(h.take(), c.sent);
        EXPECT_EQ(log.contains("Failed to parse proto at "), c.parseFailureLogged);

        // Through the router the phone gets the bare unexpected-message reply for -253.
        const std::string typed =
                std::string{static_cast<char>(c.type >> 8), static_cast<char>(c.type)} + body;
        // The router consumes the source's -253: it sends 00 FF to the phone and returns 0. Other
        // results pass through unchanged, so an undeclared sensor still yields -9 along with the
        // source's own response.
        const bool unexpected = c.result == vesk::STATUS_UNEXPECTED_MESSAGE;
        EXPECT_EQ(feedBytes(&h.router, kChannel, typed), unexpected ? 0 : c.result);
        EXPECT_EQ(h.take(), unexpected ? std::vector<std::string>{"00 FF"} : c.sent);
    }
}

TEST(SensorSourceRequestTest, UndeclaredRequestChangesNothing) {
    SensorHarness h({vesk::SENSOR_NIGHT_MODE});
    // Reported before the request so that a wrongful release would show up as an extra batch after
    // the refusal. The second report, after the refusal, checks in the same way that the type did
    // not become active.
    h.source.reportGearData(vesk::GEAR_2);

    vesk::SensorRequest gear;
    gear.set_type(vesk::SENSOR_GEAR);
    gear.set_rate(0);
    EXPECT_EQ(h.source.handleSensorRequest(gear), -9);
    h.source.reportGearData(vesk::GEAR_3);
    EXPECT_EQ(h.take(), std::vector<std::string>{kResponseInvalidSensor});
    EXPECT_TRUE(h.source.canSendData(vesk::SENSOR_GEAR));  // No throttler was made.
}

// ---------------------------------------------------------------------------
// Pending values.

TEST_F(SensorSourceTest, PendingValueFollowsTheResponseAsOneEntryBatch) {
    // Each report overwrites the pending value of its type, so of three gears only the last
    // survives. It is released as 80 03 42 02 08 64: message type 0x8003, batch field 8 (tag
    // 0x42), then value 100, which is GEAR_DRIVE.
    mSource.reportGearData(vesk::GEAR_1);
    mSource.reportGearData(vesk::GEAR_2);
    mSource.reportGearData(vesk::GEAR_DRIVE);
    EXPECT_TRUE(take().empty());

    ASSERT_EQ(request(vesk::SENSOR_GEAR, 5), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{kResponseOk, "80 03 42 02 08 64"}));

    // Released once: a second request finds nothing pending.
    ASSERT_EQ(request(vesk::SENSOR_GEAR, 5), 0);
    EXPECT_EQ(take(), std::vector<std::string>{kResponseOk});
}

// A negative rate is answered with success but leaves the pending value in place. The later start
// at rate 0 finds it, which shows the value was held and not thrown away.
TEST_F(SensorSourceTest, StopRequestNeverReleases) {
    mSource.reportNightModeData(true);
    ASSERT_EQ(request(vesk::SENSOR_NIGHT_MODE, -1), 0);
    EXPECT_EQ(take(), std::vector<std::string>{kResponseOk});
    ASSERT_EQ(request(vesk::SENSOR_NIGHT_MODE, 0), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{kResponseOk, "80 03 52 02 08 01"}));
}

// The pending entry is filled again for the next report, so fields whose flag is now false must
// not keep old contents. The second location has no field 4 (tag 20) although the first set it to
// 3, and the second dead reckoning entry holds just 08 05, without the earlier list 7, 8.
TEST_F(SensorSourceTest, ReusedPendingEntryIsClearedForFlaggedOperations) {
    mSource.reportLocationData(123456, 1, 2, true, 3, false, 0, false, 0, false, 0);
    mSource.reportLocationData(0, 4, 5, false, 0, false, 0, false, 0, false, 0);
    mSource.reportDeadReckoningData(true, 1, std::vector<int>{7, 8}.data(), 2);
    mSource.reportDeadReckoningData(true, 5, nullptr, 0);
    ASSERT_EQ(request(vesk::SENSOR_LOCATION, 0), 0);
    ASSERT_EQ(request(vesk::SENSOR_DEAD_RECKONING_DATA, 0), 0);
    EXPECT_EQ(take(),
              (std::vector<std::string>{kResponseOk, "80 03 0A 06 08 00 10 04 18 05", kResponseOk,
                                        "80 03 72 02 08 05"}));
}

// Unlike the flagged reports, a null array here leaves the pending list as it was, whatever count
// comes with it. The four values come out as repeated field 1, 08 1E to 08 21, inside batch field
// 18 (tag 92 01).
TEST_F(SensorSourceTest, TirePressureListSurvivesAReportWithoutArray) {
    const int pressures[] = {30, 31, 32, 33};
    mSource.reportTirePressureData(pressures, 4);
    mSource.reportTirePressureData(nullptr, 4);
    ASSERT_EQ(request(vesk::SENSOR_TIRE_PRESSURE_DATA, 0), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{
                                      kResponseOk, "80 03 92 01 08 08 1E 08 1F 08 20 08 21"}));
}

// A report that takes a whole message replaces the entry and does not merge into it: after the
// default message the flag set by the first one is gone, leaving the zero-length entry C2 01 00.
TEST_F(SensorSourceTest, WholeMessageReportsReplaceThePendingEntry) {
    vesk::TrailerData first;
    first.set_trailer_flag(true);
    mSource.reportTrailerData(first);
    mSource.reportTrailerData(vesk::TrailerData());
    ASSERT_EQ(request(vesk::SENSOR_TRAILER_DATA, 0), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{kResponseOk, "80 03 C2 01 00"}));
}

// A start made before the channel closed does not let a report through while it is closed. The
// value waits, and the request after reopening releases it.
TEST_F(SensorSourceTest, ReportsWhileTheChannelIsClosedStayPending) {
    ASSERT_EQ(request(vesk::SENSOR_GEAR, 0), 0);
    take();
    mHarness.close();
    mSource.reportGearData(vesk::GEAR_REVERSE);
    EXPECT_TRUE(take().empty());

    mHarness.open();
    ASSERT_EQ(request(vesk::SENSOR_GEAR, 0), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{kResponseOk, "80 03 42 02 08 66"}));
}

// The sensor stays active across a close and reopen, so GEAR_2 goes out without a new request.
// Sending it has to drop the pending GEAR_1, or the next request would deliver an older gear after
// a newer one.
TEST_F(SensorSourceTest, ImmediateSendDiscardsTheOlderPendingValue) {
    ASSERT_EQ(request(vesk::SENSOR_GEAR, 0), 0);
    mHarness.close();
    mSource.reportGearData(vesk::GEAR_1);  // Pending: the channel is closed.
    mHarness.open();
    take();

    mSource.reportGearData(vesk::GEAR_2);  // Sent at once.
    ASSERT_EQ(request(vesk::SENSOR_GEAR, 0), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{"80 03 42 02 08 02", kResponseOk}));
}

// A null array keeps the list of an entry that is still pending, but sending a newer value ends
// that entry. The final batch is therefore the empty 92 01 00, with neither 30, 31 from the
// dropped entry nor 40 from the one that was sent. Opening the channel releases nothing by itself,
// which is why 30, 31 never appear.
TEST_F(SensorSourceTest, DiscardedPendingListDoesNotComeBack) {
    const int older[] = {30, 31};
    const int newer[] = {40};
    ASSERT_EQ(request(vesk::SENSOR_TIRE_PRESSURE_DATA, 0), 0);
    mHarness.close();
    mSource.reportTirePressureData(older, 2);  // Pending.
    mHarness.open();
    mSource.reportTirePressureData(newer, 1);  // Sent; the pending list is dropped.
    mHarness.close();
    mSource.reportTirePressureData(nullptr, 0);  // Pending again, without a list of its own.
    mHarness.open();
    ASSERT_EQ(request(vesk::SENSOR_TIRE_PRESSURE_DATA, 0), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{kResponseOk, "80 03 92 01 02 08 28",
                                                        kResponseOk, "80 03 92 01 00"}));
}

// A reading handed in while a request is being answered (here: from inside the send of the
// response, as another thread could) goes out after the response and after the value that
// the request released, never before.
TEST_F(SensorSourceTest, ReportDuringReleaseQueuesBehindIt) {
    mSource.reportGearData(vesk::GEAR_1);
    // The hook runs after the response is queued but before request() returns, and it enters the
    // source again on the same thread. The source therefore cannot hold a non-recursive lock while
    // it queues a message. GEAR_1 still goes out ahead of GEAR_PARK, so the value to release was
    // set aside before the response was sent and the new report did not overwrite it.
    mHarness.channels.runAfterNextQueue([this] { mSource.reportGearData(vesk::GEAR_PARK); });
    ASSERT_EQ(request(vesk::SENSOR_GEAR, 0), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{kResponseOk, "80 03 42 02 08 01",
                                                        "80 03 42 02 08 65"}));

    // With nothing pending the report still follows the response.
    mHarness.channels.runAfterNextQueue([this] { mSource.reportNightModeData(true); });
    ASSERT_EQ(request(vesk::SENSOR_NIGHT_MODE, 0), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{kResponseOk, "80 03 52 02 08 01"}));

    // Once the release is over, reports go out at once again.
    mSource.reportGearData(vesk::GEAR_3);
    EXPECT_EQ(take(), std::vector<std::string>{"80 03 42 02 08 03"});
}

// Readings handed in round after round while a release is being sent (each from inside
// the previous send): the release goes on as long as they come, so the newest reaches the
// phone and none stays pending while the sensor is active. Only the latest of those that
// arrive during one send is kept (101 gives way to 102).
TEST_F(SensorSourceTest, ReadingInTheLastRoundOfAReleaseIsSent) {
    mSource.reportRpmData(100);
    int next = 101;
    // Has to be a named std::function because the lambda re-arms itself through a reference to it.
    // The chain runs so: the response triggers 101, sending 100 triggers 102, which replaces the
    // waiting 101, sending 102 triggers 103, and so on up to 106.
    std::function<void()> reportNext = [&] {
        // Ends the chain without re-arming, so the send of 106 brings no further reading and no
        // hook is left holding references to these locals.
        if (next > 106) return;
        mSource.reportRpmData(next++);
        mHarness.channels.runAfterNextQueue(reportNext);
    };
    mHarness.channels.runAfterNextQueue(reportNext);
    ASSERT_EQ(request(vesk::SENSOR_RPM, 0), 0);
    EXPECT_EQ(take(),
              (std::vector<std::string>{kResponseOk, "80 03 22 02 08 64", "80 03 22 02 08 66",
                                        "80 03 22 02 08 67", "80 03 22 02 08 68",
                                        "80 03 22 02 08 69", "80 03 22 02 08 6A"}));
    ASSERT_EQ(request(vesk::SENSOR_RPM, 0), 0);
    EXPECT_EQ(take(), std::vector<std::string>{kResponseOk});
}

// ---------------------------------------------------------------------------
// Throttling, on the simulated clock.

class SensorSourceThrottleTest : public SensorSourceTest {
protected:
    // Runs after the base fixture has built the harness but before a test makes its first request,
    // so the throttle is created at simulated time 0.
    SensorSourceThrottleTest() { VeskUtil::MonotonicClock::SetSimulatedTimeMs(0); }

    void at(int64_t ms) { VeskUtil::MonotonicClock::SetSimulatedTimeMs(ms); }

    // Reports one rpm value and tells whether it went out at once.
    bool reportRpm(int rpm) {
        // Discards earlier output, such as responses and released values, so the count below
        // reflects this report alone. A refused report returns false and remains pending.
        take();
        mSource.reportRpmData(rpm);
        return take().size() == 1;
    }
};

// Reports once per millisecond, and exactly three go out. The grants lie 1001 ms apart: the report
// at 1000 is still refused.
TEST_F(SensorSourceThrottleTest, RateOneGrantsOncePerSecond) {
    ASSERT_EQ(request(vesk::SENSOR_RPM, 1), 0);
    std::vector<int64_t> sentAt;
    for (int64_t t = 0; t <= 2002; ++t) {
        at(t);
        if (reportRpm(static_cast<int>(t))) sentAt.push_back(t);
    }
    EXPECT_EQ(sentAt, (std::vector<int64_t>{0, 1001, 2002}));
}

// The bucket starts with a single token, not a full one: at time 0 the first report passes and the
// second is refused, although the rate is 10. After 60 seconds it holds no more than 10 tokens, so
// of 20 reports in the same millisecond 10 pass and the rest are refused.
TEST_F(SensorSourceThrottleTest, BurstUpToTheRateAfterAPause) {
    ASSERT_EQ(request(vesk::SENSOR_RPM, 10), 0);
    EXPECT_TRUE(reportRpm(1));
    EXPECT_FALSE(reportRpm(2));
    at(60000);
    int granted = 0;
    for (int i = 0; i < 20; ++i) granted += reportRpm(i) ? 1 : 0;
    EXPECT_EQ(granted, 10);
}

// At rate 2 a token returns after 500 ms, and the report at exactly 500 is already granted. The
// closing request releases nothing, since sending 3 discarded the refused 2 and sending 5
// discarded the refused 4.
TEST_F(SensorSourceThrottleTest, RateTwoRefusesTheSecondReportInTheSameMillisecond) {
    ASSERT_EQ(request(vesk::SENSOR_RPM, 2), 0);
    EXPECT_TRUE(reportRpm(1));
    EXPECT_FALSE(reportRpm(2));  // Pending.
    at(500);
    EXPECT_TRUE(reportRpm(3));
    EXPECT_FALSE(reportRpm(4));
    at(1000);
    EXPECT_TRUE(reportRpm(5));
    // Each refused value was dropped by the next value that went out.
    ASSERT_EQ(request(vesk::SENSOR_RPM, 2), 0);
    EXPECT_EQ(take(), std::vector<std::string>{kResponseOk});
}

// The release does not need a token: the clock has not moved since the bucket was emptied, and the
// refused value 2 still goes out with the request.
TEST_F(SensorSourceThrottleTest, RefusedReportIsReleasedByTheNextRequest) {
    ASSERT_EQ(request(vesk::SENSOR_RPM, 2), 0);
    EXPECT_TRUE(reportRpm(1));
    EXPECT_FALSE(reportRpm(2));
    ASSERT_EQ(request(vesk::SENSOR_RPM, 2), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{kResponseOk, "80 03 22 02 08 02"}));
}

// Readings that queue behind a release go out on tokens like any other: at rate 1 the
// bucket's one token takes one of them, and the next stays pending for the next request.
TEST_F(SensorSourceThrottleTest, ReadingsBehindAReleaseSpendTokens) {
    // Trace: the response triggers 2, and the release of 1, which costs no token, triggers 3,
    // replacing 2. Sending 3 uses the single token and triggers 4, which is refused and stays
    // pending.
    mSource.reportRpmData(1);
    int next = 2;
    std::function<void()> reportNext = [&] {
        if (next > 5) return;
        mSource.reportRpmData(next++);
        mHarness.channels.runAfterNextQueue(reportNext);
    };
    mHarness.channels.runAfterNextQueue(reportNext);
    ASSERT_EQ(request(vesk::SENSOR_RPM, 1), 0);
    EXPECT_EQ(take(),
              (std::vector<std::string>{kResponseOk, "80 03 22 02 08 01", "80 03 22 02 08 03"}));
    // Sending 3 re-armed the hook and nothing has been queued since. Unless it is disarmed, the
    // next response would report 5 and disturb the expected output.
    mHarness.channels.runAfterNextQueue(nullptr);
    ASSERT_EQ(request(vesk::SENSOR_RPM, 1), 0);
    EXPECT_EQ(take(), (std::vector<std::string>{kResponseOk, "80 03 22 02 08 04"}));
}

// The first start fixes the throttle for the type. Having begun at rate 0, it stays unlimited when
// rate 1 is asked for later, so all 50 reports pass although the simulated clock stands still.
TEST_F(SensorSourceThrottleTest, FirstRateZeroSendsEverythingForGood) {
    ASSERT_EQ(request(vesk::SENSOR_RPM, 0), 0);
    ASSERT_EQ(request(vesk::SENSOR_RPM, 1), 0);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(reportRpm(i));
}

// While the sensor is stopped the five reports overwrite each other, leaving 4. Neither those
// reports nor the release of 4 touches the bucket, so one token remains for 5 and none for 6.
TEST_F(SensorSourceThrottleTest, StopMakesReportsPendingAndUsesNoToken) {
    ASSERT_EQ(request(vesk::SENSOR_RPM, 1), 0);
    ASSERT_EQ(request(vesk::SENSOR_RPM, -1), 0);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(reportRpm(i));
    ASSERT_EQ(request(vesk::SENSOR_RPM, 1), 0);  // Releases 4.
    EXPECT_EQ(take(), (std::vector<std::string>{kResponseOk, "80 03 22 02 08 04"}));
    EXPECT_TRUE(reportRpm(5));  // The bucket's first token is still there.
    EXPECT_FALSE(reportRpm(6));
}

// A stop creates no throttle, so the next start still chooses the rate. The grant at 500 ms tells
// rate 2 from rate 1, where nothing more would pass until after 1000 ms.
TEST_F(SensorSourceThrottleTest, FirstRequestStopDoesNotFixTheThrottle) {
    ASSERT_EQ(request(vesk::SENSOR_RPM, -1), 0);
    EXPECT_FALSE(reportRpm(1));
    ASSERT_EQ(request(vesk::SENSOR_RPM, 2), 0);  // Releases 1; makes the rate-2 bucket.
    EXPECT_EQ(take(), (std::vector<std::string>{kResponseOk, "80 03 22 02 08 01"}));
    EXPECT_TRUE(reportRpm(2));
    EXPECT_FALSE(reportRpm(3));
    at(500);
    EXPECT_TRUE(reportRpm(4));
}

// Both reports happen at time 0, when the rate-1 bucket holds one token. Had the report on the
// closed channel used it, the second would be refused.
TEST_F(SensorSourceThrottleTest, ClosedChannelSpendsNoToken) {
    ASSERT_EQ(request(vesk::SENSOR_RPM, 1), 0);
    mHarness.close();
    mSource.reportRpmData(1);
    mHarness.open();
    EXPECT_TRUE(reportRpm(2));
}

// ---------------------------------------------------------------------------
// Encodings of each report operation (every type requested with rate 0, so each report
// goes out at once as a one-entry batch).

TEST_F(SensorSourceTest, ReportEncodings) {
    // A type that was not started would keep its report pending and leave the batch comparison
    // empty, so every type is started first. The take() afterwards discards the responses.
    for (int type = 1; type <= SensorSource::kSensorTypeCount; ++type) {
        ASSERT_EQ(request(type, 0), 0);
    }
    take();

    // The case lambdas capture these arrays by reference, so they must live until the loop has
    // run. For satellites p, q, u and r are read in parallel: index 0 gives 08 01 10 03 18 01, and
    // the fields 20 05 28 03 from r and the last array are added only if that last array is given.
    // If a needed array is null the satellites are left out, but the count is still written.
    const int p[] = {1, 2};
    const int q[] = {3, 4};
    const bool u[] = {true, false};
    const int r[] = {5, 6};
    const int list[] = {1, 2};
    const bool doors[] = {true, false};
    const uint8_t code[] = {1, 2, 3};
    energy_model::VehicleEnergyModelData energy;
    // Touching the submessage marks it present without setting anything in it, which is what
    // produces the zero-length 0A 00.
    energy.mutable_vehicle_info();
    // -0.0 is not written, whichever message library version runs.
    energy_model::VehicleEnergyModelData negativeZeros;
    // Each -0.0 drops out of the encoding, but the messages around it stay: 3D 00 00 80 3F is
    // value_7 as 1.0 with no value_6 beside it, 12 02 0A 00 keeps the empty constant, and 3A 00
    // keeps the temperature entry.
    negativeZeros.mutable_vehicle_info()->set_value_6(-0.0f);
    negativeZeros.mutable_vehicle_info()->set_value_7(1.0f);
    negativeZeros.mutable_road_load()->mutable_constant()->set_value(-0.0f);
    negativeZeros.add_drain_at_temperature()->set_temperature(-0.0f);
    vesk::TrailerData trailer;
    trailer.set_trailer_flag(true);

    struct Case {
        const char* name;
        std::function<int()> report;
        const char* batchHex;  // After the 2-byte type 80 03.
    };
    SensorSource& s = mSource;
    // A bool before an argument says whether that argument is written, so a value under a false
    // flag has no effect: the speed case passes 7 and it never appears, and the unflagged 9 in the
    // light case is not even checked for validity. Arguments without a flag are written even when
    // zero, as in 10 00 18 00. Negative values take ten bytes, which is why the first location is
    // 0x13, or 19, bytes long: four two-byte fields plus a tag and a ten-byte varint.
    const Case cases[] = {
        {"location",
         [&] { return s.reportLocationData(5, 1, 2, true, 3, false, 0, false, 0, true, -1); },
         "0A 13 08 05 10 01 18 02 20 03 38 FF FF FF FF FF FF FF FF FF 01"},
        {"location, all optional fields",
         [&] { return s.reportLocationData(1, 0, 0, true, 1, true, 2, true, 3, true, 4); },
         "0A 0E 08 01 10 00 18 00 20 01 28 02 30 03 38 04"},
        {"compass", [&] { return s.reportCompassData(90); }, "12 02 08 5A"},
        {"compass 3D like compass", [&] { return s.reportCompassData3D(90, false, 0, false, 0); },
         "12 02 08 5A"},
        {"compass 3D", [&] { return s.reportCompassData3D(1, true, 2, true, 3); },
         "12 06 08 01 10 02 18 03"},
        {"speed", [&] { return s.reportSpeedData(50, true, true, false, 7); }, "1A 04 08 32 10 01"},
        {"rpm negative", [&] { return s.reportRpmData(-1); },
         "22 0B 08 FF FF FF FF FF FF FF FF FF 01"},
        {"odometer", [&] { return s.reportOdometerData(100, true, 5); }, "2A 04 08 64 10 05"},
        {"fuel", [&] { return s.reportFuelData(true, -1, false, 0, true, true); },
         "32 0D 08 FF FF FF FF FF FF FF FF FF 01 18 01"},
        {"fuel empty", [&] { return s.reportFuelData(false, 1, false, 2, false, true); }, "32 00"},
        {"parking brake", [&] { return s.reportParkingBrakeData(true); }, "3A 02 08 01"},
        {"gear neutral", [&] { return s.reportGearData(vesk::GEAR_NEUTRAL); }, "42 02 08 00"},
        {"gear reverse", [&] { return s.reportGearData(vesk::GEAR_REVERSE); }, "42 02 08 66"},
        {"diagnostics", [&] { return s.reportDiagnosticsData(code, 3); }, "4A 05 0A 03 01 02 03"},
        {"diagnostics empty", [&] { return s.reportDiagnosticsData(nullptr, 0); }, "4A 02 0A 00"},
        {"night mode", [&] { return s.reportNightModeData(true); }, "52 02 08 01"},
        {"environment", [&] { return s.reportEnvironmentData(true, 1, false, 0, true, 3); },
         "5A 04 08 01 18 03"},
        {"hvac", [&] { return s.reportHvacData(false, 0, true, -2); },
         "62 0B 10 FE FF FF FF FF FF FF FF FF 01"},
        {"driving status", [&] { return s.reportDrivingStatusData(31); }, "6A 02 08 1F"},
        {"dead reckoning list", [&] { return s.reportDeadReckoningData(false, 0, list, 2); },
         "72 04 10 01 10 02"},
        {"passenger", [&] { return s.reportPassengerData(false); }, "7A 02 08 00"},
        {"door", [&] { return s.reportDoorData(false, false, true, true, doors, 2); },
         "82 01 06 10 01 18 01 18 00"},
        {"light", [&] { return s.reportLightData(true, 3, true, 2, true, false); },
         "8A 01 06 08 03 10 02 18 00"},
        {"light, states not flagged",
         [&] { return s.reportLightData(false, 0, false, 9, true, true); }, "8A 01 02 18 01"},
        {"tire pressure",
         [&] {
             // This array is gone before the queued bytes are compared, so the source has to
             // finish reading it within the call.
             const int pressures[] = {30, 31, 32, 33};
             return s.reportTirePressureData(pressures, 4);
         },
         "92 01 08 08 1E 08 1F 08 20 08 21"},
        {"tire pressure, negative count", [&] { return s.reportTirePressureData(list, -1); },
         "92 01 00"},
        {"accelerometer", [&] { return s.reportAccelerometerData(true, 1, true, 2, true, 3); },
         "9A 01 06 08 01 10 02 18 03"},
        {"gyroscope", [&] { return s.reportGyroscopeData(false, 0, false, 0, true, -1); },
         "A2 01 0B 18 FF FF FF FF FF FF FF FF FF 01"},
        {"gps satellites without pair",
         [&] { return s.reportGpsSatelliteData(7, true, 2, p, q, u, r, nullptr); },
         "AA 01 14 08 07 10 02 1A 06 08 01 10 03 18 01 1A 06 08 02 10 04 18 00"},
        {"gps satellites with pair",
         [&] { return s.reportGpsSatelliteData(7, true, 1, p, q, u, r, q); },
         "AA 01 10 08 07 10 01 1A 0A 08 01 10 03 18 01 20 05 28 03"},
        {"gps without count flag",
         [&] { return s.reportGpsSatelliteData(7, false, 2, p, q, u, r, r); }, "AA 01 02 08 07"},
        {"gps count without arrays",
         [&] { return s.reportGpsSatelliteData(7, true, 2, p, nullptr, u, r, r); },
         "AA 01 04 08 07 10 02"},
        {"toll card false", [&] { return s.reportTollCardData(false); }, "B2 01 02 08 00"},
        {"energy model", [&] { return s.reportVehicleEnergyModelData(energy); }, "BA 01 02 0A 00"},
        {"energy model with -0.0", [&] { return s.reportVehicleEnergyModelData(negativeZeros); },
         "BA 01 0D 0A 05 3D 00 00 80 3F 12 02 0A 00 3A 00"},
        {"trailer", [&] { return s.reportTrailerData(trailer); }, "C2 01 02 08 01"},
    };
    // The cases share one source, and several follow another of the same type. Each expected
    // string therefore also shows that nothing from the previous report leaks into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.report(), 0);
        EXPECT_EQ(take(), std::vector<std::string>{std::string("80 03 ") + c.batchHex});
    }
}

// ---------------------------------------------------------------------------
// Values from the host that cannot be used.

TEST_F(SensorSourceTest, InvalidHostValuesAreRefused) {
    struct Case {
        const char* name;
        std::function<int()> report;
        int type;
        const char* logLine;
    };
    SensorSource& s = mSource;
    // Light values are checked only when their flag is set, so head light 0 and turn indicator 4
    // are refused here. Null diagnostics data is refused because the length is 5; with length 0 it
    // is a valid empty report.
    const Case cases[] = {
            {"gear 50", [&] { return s.reportGearData(50); }, vesk::SENSOR_GEAR, "gear report"},
            {"gear -1", [&] { return s.reportGearData(-1); }, vesk::SENSOR_GEAR, "gear report"},
            {"head light 0", [&] { return s.reportLightData(true, 0, false, 0, false, false); },
             vesk::SENSOR_LIGHT_DATA, "light report"},
            {"turn indicator 4", [&] { return s.reportLightData(false, 1, true, 4, true, true); },
             vesk::SENSOR_LIGHT_DATA, "light report"},
            {"diagnostics without data", [&] { return s.reportDiagnosticsData(nullptr, 5); },
             vesk::SENSOR_OBDII_DIAGNOSTIC_CODE, "diagnostics report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // A refused value also returns 0, so the host cannot tell from the status; the log line is
        // the visible sign.
        EXPECT_EQ(c.report(), 0);
        EXPECT_TRUE(log.contains(c.logLine));
        // Nothing was kept either: the request releases nothing.
        ASSERT_EQ(request(c.type, 0), 0);
        EXPECT_EQ(take(), std::vector<std::string>{kResponseOk});
        // And with the type active, nothing is sent.
        EXPECT_EQ(c.report(), 0);
        EXPECT_TRUE(take().empty());
    }
}

TEST_F(SensorSourceTest, ReadingsAreNotLogged) {
    LogCapture log;
    // Made before the request, so this one goes through the pending path, while the second
    // location is sent at once. The refused gear covers the path that does write a log line.
    mSource.reportLocationData(424242, 515151, 616161, false, 0, false, 0, false, 0, false, 0);
    mSource.reportGearData(77);
    ASSERT_EQ(request(vesk::SENSOR_LOCATION, 0), 0);
    mSource.reportLocationData(424243, 515152, 616162, false, 0, false, 0, false, 0, false, 0);
    // The searched digits are parts of the reported numbers: 5151 occurs in both 515151 and
    // 515152, and 6161 in both 616161 and 616162, so one search covers both location reports.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("77"), std::string::npos) << line;
        EXPECT_EQ(line.find("5151"), std::string::npos) << line;
        EXPECT_EQ(line.find("6161"), std::string::npos) << line;
    }
}

TEST(SensorSourceSendTest, MarshallingFailureQueuesNothing) {
    LogCapture log;
    FailingRouter router;
    SensorSource source(&router, kServiceId, {}, {});
    source.addSensor(vesk::SENSOR_GEAR);
    // This router opens no channels, so the source is told directly. Without an open channel the
    // sends would be dropped and the three marshalling messages would not all be logged.
    source.onChannelOpened(kChannel);
    vesk::SensorRequest request;
    request.set_type(vesk::SENSOR_GEAR);
    request.set_rate(0);
    // Returns 0 although the response could not be built, and the sensor becomes active all the
    // same: the gear report that follows tries to send a batch, which is where the batch failure
    // in the log comes from.
    EXPECT_EQ(source.handleSensorRequest(request), 0);
    source.reportGearData(vesk::GEAR_1);
    EXPECT_EQ(source.reportSensorError(vesk::SENSOR_GEAR, vesk::SENSOR_OK), 0);
    EXPECT_EQ(router.queued, 0);
    EXPECT_TRUE(log.contains("failed to marshal sensor response"));
    EXPECT_TRUE(log.contains("failed to marshal sensor batch"));
    EXPECT_TRUE(log.contains("failed to marshal sensor error"));
}

// Errors need no start request: night mode was never requested, yet its error goes out as 80 04 08
// 0A 10 03, sensor 10 with error 3. Sensor 25 and error value 0 are each refused with one log line
// and still return 0.
TEST_F(SensorSourceTest, SensorErrorsGoOutAtOnce) {
    LogCapture log;
    EXPECT_EQ(mSource.reportSensorError(vesk::SENSOR_NIGHT_MODE, vesk::SENSOR_ERROR_PERMANENT), 0);
    EXPECT_EQ(take(), std::vector<std::string>{"80 04 08 0A 10 03"});
    EXPECT_EQ(mSource.reportSensorError(25, vesk::SENSOR_OK), 0);
    EXPECT_EQ(mSource.reportSensorError(vesk::SENSOR_GEAR, 0), 0);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(log.count("is not valid; not sent"), 2u);
}

// An error reported on a closed channel returns 0, just as a sent one does, so the status does not
// tell the host whether anything was queued.
TEST_F(SensorSourceTest, SendsAreDroppedWhileTheChannelIsClosed) {
    mHarness.close();
    EXPECT_EQ(mSource.reportSensorError(vesk::SENSOR_GEAR, vesk::SENSOR_OK), 0);
    mSource.sendSensorResponse(vesk::STATUS_SUCCESS);
    EXPECT_TRUE(take().empty());
}

// ---------------------------------------------------------------------------
// Reports on host threads racing requests on the reader thread.

TEST(SensorSourceStressTest, ReportsAgainstRequests) {
    SensorHarness h({vesk::SENSOR_DRIVING_STATUS_DATA, vesk::SENSOR_RPM});
    SensorSource& source = h.source;

    constexpr int kReports = 3000;
    constexpr int kMinRequests = 600;
    constexpr int kMaxRequests = 200000;
    // Holds all three threads back until they exist, so that the reports and the requests truly
    // overlap.
    std::atomic<bool> go{false};
    std::atomic<int> running{2};
    auto reporter = [&](bool drivingStatus) {
        while (!go.load()) std::this_thread::yield();
        for (int i = 1; i <= kReports; ++i) {
            if (drivingStatus) {
                source.reportDrivingStatusData(i);
            } else {
                source.reportRpmData(i);
            }
        }
        running.fetch_sub(1);
    };
    std::thread a(reporter, true);
    std::thread b(reporter, false);
    int requests = 0;
    std::thread reader([&] {
        while (!go.load()) std::this_thread::yield();
        // The first start is rate 0: no token is ever refused, so every value either goes
        // out or stays pending for the next start.
        const int64_t rates[] = {0, -1, 7, -1};
        // Keeps requesting until both reporters have finished, so the race covers their whole run,
        // with a minimum in case they finish early and an upper limit so the loop ends in any
        // case. The counter is a plain int because only this thread touches it until the join.
        while (requests < kMaxRequests && (requests < kMinRequests || running.load() > 0)) {
            vesk::SensorRequest request;
            request.set_type(requests % 2 == 0 ? vesk::SENSOR_DRIVING_STATUS_DATA
                                               : vesk::SENSOR_RPM);
            // Two consecutive requests share a rate, so both types go through the same cycle:
            // requests 0 and 1 use rate 0, 2 and 3 use -1, 4 and 5 use 7, 6 and 7 use -1. Rate 7
            // restarts the sensor but does not limit it, since the first start already fixed the
            // throttle as unlimited.
            request.set_rate(rates[(requests / 2) % 4]);
            EXPECT_EQ(source.handleSensorRequest(request), 0);
            ++requests;
        }
    });
    go = true;
    a.join();
    b.join();
    reader.join();

    // A last start releases whatever is still pending.
    for (int type : {vesk::SENSOR_DRIVING_STATUS_DATA, vesk::SENSOR_RPM}) {
        // Runs after all joins, so no report can follow it. It is needed because the reader's last
        // request may have been a stop, which leaves the newest value pending.
        vesk::SensorRequest request;
        request.set_type(static_cast<vesk::SensorType>(type));
        request.set_rate(0);
        EXPECT_EQ(source.handleSensorRequest(request), 0);
    }

    int responses = 0;
    // Starts below the first reported value, 1. The comparison is strict, so a repeated value
    // fails as well as one out of order; gaps are fine, because a pending value may be overwritten
    // before it is sent.
    int lastDriving = 0;
    int lastRpm = 0;
    for (const std::string& hex : h.take()) {
        std::string bytes = fromHex(hex);
        ASSERT_GE(bytes.size(), 2u);
        if (hex.compare(0, 5, "80 02") == 0) {
            ++responses;
            continue;
        }
        ASSERT_EQ(hex.compare(0, 5, "80 03"), 0) << hex;
        vesk::SensorBatch batch;
        // Skips the two type bytes, which are not part of the protobuf body.
        ASSERT_TRUE(batch.ParseFromArray(bytes.data() + 2, static_cast<int>(bytes.size() - 2)));
        ASSERT_EQ(batch.driving_status_data_size() + batch.rpm_data_size(), 1) << hex;
        // Each type's values reach the phone in the order the host reported them.
        if (batch.driving_status_data_size() == 1) {
            int value = batch.driving_status_data(0).driving_status();
            EXPECT_GT(value, lastDriving);
            lastDriving = value;
        } else {
            int value = batch.rpm_data(0).rpm();
            EXPECT_GT(value, lastRpm);
            lastRpm = value;
        }
    }
    // Every request is answered once, stops included; the 2 stands for the final starts made after
    // the threads ended.
    EXPECT_EQ(responses, requests + 2);
    // No value was stranded: the newest of each type reached the phone.
    EXPECT_EQ(lastDriving, kReports);
    EXPECT_EQ(lastRpm, kReports);
}

// Each round stops the sensor, then a host thread reports one value while the reader
// thread starts the sensor again: once both are done the value must have reached the
// phone, whichever side won the race.
TEST(SensorSourceStressTest, ReportRacingAStartIsNeverStranded) {
    SensorHarness h({vesk::SENSOR_DRIVING_STATUS_DATA});
    SensorSource& source = h.source;
    vesk::SensorRequest start;
    start.set_type(vesk::SENSOR_DRIVING_STATUS_DATA);
    start.set_rate(0);
    vesk::SensorRequest stop = start;
    stop.set_rate(-1);
    // Fixes the throttle as unlimited before the first stop. With a limited rate, a report refused
    // for lack of a token would look the same as a stranded one.
    ASSERT_EQ(source.handleSensorRequest(start), 0);

    constexpr int kRounds = 5000;
    // Holds the round the host may run, so one thread serves all rounds: it reports round n only
    // once this reaches n, and then answers through the second counter.
    std::atomic<int> go{0};
    std::atomic<int> reported{0};
    std::thread host([&] {
        for (int round = 1; round <= kRounds; ++round) {
            while (go.load() < round) std::this_thread::yield();
            source.reportDrivingStatusData(round);
            reported.store(round);
        }
    });
    int stranded = 0;
    for (int round = 1; round <= kRounds; ++round) {
        ASSERT_EQ(source.handleSensorRequest(stop), 0);
        // Discards the response to the stop and, in the first round, the one to the initial start.
        h.take();
        go.store(round);
        // Races the report just allowed. If the report comes first, the value is pending and this
        // start releases it; if it comes during the release, it is queued behind; if it comes
        // later, it is sent at once. Each way gives exactly one batch. The wait that follows keeps
        // the output from being collected while the report is still under way.
        ASSERT_EQ(source.handleSensorRequest(start), 0);
        while (reported.load() < round) std::this_thread::yield();
        int delivered = 0;
        for (const std::string& hex : h.take()) {
            if (hex.compare(0, 5, "80 03") != 0) continue;
            std::string bytes = fromHex(hex);
            vesk::SensorBatch batch;
            ASSERT_TRUE(batch.ParseFromArray(bytes.data() + 2, static_cast<int>(bytes.size() - 2)));
            ASSERT_EQ(batch.driving_status_data_size(), 1);
            EXPECT_EQ(batch.driving_status_data(0).driving_status(), round);
            ++delivered;
        }
        // Also counts a value that was delivered twice, for instance once by the release and once
        // by the report itself.
        if (delivered != 1) ++stranded;
    }
    host.join();
    EXPECT_EQ(stranded, 0);
}

}  // namespace

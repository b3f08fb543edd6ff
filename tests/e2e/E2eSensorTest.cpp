// The sensor service end to end: the test phone requests two sensors over loopback TCP and
// receives the head unit's readings at the rates it asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "E2eHarness.h"
#include "IPhoneServiceHandler.h"
#include "LogCapture.h"
#include "MessageRouter.h"
#include "SensorSource.h"
#include "TestHeadUnit.h"
#include "TestPhone.h"
#include "VeskReceiver.h"
#include "sensors.pb.h"

namespace {

constexpr int64_t kDrivingStatusRate = 2;  // Reports per second the phone asks for.
constexpr int64_t kNightModeRate = 10;
constexpr int kListenMs = 1500;            // How long the phone collects readings.

// The phone's sensor scenario: asks for driving status and night mode when the channel
// opens, then records every response and batch for kListenMs.
class SensorScenario : public testphone::IPhoneServiceHandler {
public:
    void onChannelOpened(testphone::PhoneLink& link,
                         const testphone::PhoneChannel& channel) override {
        request(link, channel.id, vesk::SENSOR_DRIVING_STATUS_DATA, kDrivingStatusRate);
        request(link, channel.id, vesk::SENSOR_NIGHT_MODE, kNightModeRate);
        request(link, channel.id, vesk::SENSOR_GEAR, 0);  // Not declared by the head unit.
        link.after(kListenMs, [this] { mDone = true; });
    }

    bool onMessage(testphone::PhoneLink&, const testphone::PhoneChannel&, uint16_t type,
                   const std::string& body) override {
        if (mDone) return true;  // Late readings after the window are not counted.
        if (type == vesk::SENSOR_MESSAGE_RESPONSE) {
            vesk::SensorResponse response;
            if (!response.ParseFromString(body)) return false;
            responses.push_back(response.status());
            return true;
        }
        if (type != vesk::SENSOR_MESSAGE_BATCH) return false;
        vesk::SensorBatch batch;
        if (!batch.ParseFromString(body)) return false;
        ++batches;
        for (const vesk::DrivingStatusData& d : batch.driving_status_data()) {
            drivingStatus.push_back(d.driving_status());
        }
        for (const vesk::NightModeData& n : batch.night_mode_data()) {
            nightMode.push_back(n.night_mode() ? 1 : 0);
        }
        otherEntries += batch.ByteSizeLong() > 0 && batch.driving_status_data_size() == 0 &&
                        batch.night_mode_data_size() == 0;
        return true;
    }

    bool isDone() const override { return mDone; }

    std::vector<int> responses;         // Statuses, in arrival order.
    std::vector<int> drivingStatus;     // Values, in arrival order.
    std::vector<int> nightMode;         // Values (0, 1), in arrival order.
    int batches = 0;                    // Batches received in the window.
    int otherEntries = 0;               // Batches with readings of other types.

private:
    void request(testphone::PhoneLink& link, uint8_t channel, vesk::SensorType type,
                 int64_t rate) {
        vesk::SensorRequest request;
        request.set_type(type);
        request.set_rate(rate);
        link.sendMessage(channel, vesk::SENSOR_MESSAGE_REQUEST, request);
    }

    bool mDone = false;          // The listening window is over.
};

SensorSource* findSensorSource(VeskReceiver& receiver) {
    for (int id = 0; id < 255; ++id) {
        auto* source = dynamic_cast<SensorSource*>(receiver.router().endpoint(id));
        if (source != nullptr) return source;
    }
    return nullptr;
}

// Most reports a throttle of `rate` per second lets through in `spanMs`: the bucket's first
// token, one refill per 1000 / rate ms, the value released after the response, and slack.
size_t throttleBound(int64_t rate, int64_t spanMs) {
    return static_cast<size_t>(3 + rate * (spanMs + 1000) / 1000);
}

TEST(E2eSensor, PhoneReceivesReadingsAtItsRates) {
    LogCapture log;
    TestHeadUnit headUnit(e2eHeadUnitConfig());
    std::string error;
    ASSERT_TRUE(headUnit.listen(&error)) << error;
    TestHeadUnitOutcome outcome;
    std::thread headUnitThread([&] { outcome = headUnit.run(); });

    // The host reports both sensors every 5 ms while the phone runs (bounded).
    std::atomic<bool> phoneDone{false};
    std::atomic<int> reportsMade{0};
    std::thread host([&] {
        const auto start = std::chrono::steady_clock::now();
        while (!phoneDone.load() &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(90)) {
            headUnit.withReceiver([&](VeskReceiver& receiver) {
                SensorSource* source = findSensorSource(receiver);
                if (source == nullptr) return;
                int n = ++reportsMade;
                source->reportDrivingStatusData(n);
                source->reportNightModeData(n % 2 == 1);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    auto scenario = std::make_shared<SensorScenario>();
    testphone::TestPhoneConfig config = e2ePhoneConfig();
    config.port = headUnit.port();
    config.pingCount = 0;
    E2eRun run;
    {
        testphone::TestPhone phone(config);
        phone.addServiceHandler(testphone::ServiceKind::SensorSource, scenario);
        run.phone = phone.run();
    }
    phoneDone = true;
    host.join();
    headUnit.stop();
    headUnitThread.join();
    run.headUnit = outcome;
    run.events = headUnit.events().events();

    EXPECT_EQ(run.phone.end, testphone::SessionEnd::ByeByeCompleted) << describe(run);
    EXPECT_EQ(run.phone.unexpectedReplies, 0) << describe(run);
    EXPECT_TRUE(run.phone.unhandledMessages.empty()) << describe(run);
    EXPECT_EQ(scenario->responses,
              (std::vector<int>{vesk::STATUS_SUCCESS, vesk::STATUS_SUCCESS,
                                vesk::STATUS_INVALID_SENSOR}));
    EXPECT_EQ(scenario->otherEntries, 0);

    // The host reported far more often than either rate allows.
    ASSERT_GT(reportsMade.load(), 50);
    const int64_t spanMs = kListenMs;
    EXPECT_GE(scenario->drivingStatus.size(), 2u);
    EXPECT_LE(scenario->drivingStatus.size(), throttleBound(kDrivingStatusRate, spanMs));
    EXPECT_GE(scenario->nightMode.size(), 2u);
    EXPECT_LE(scenario->nightMode.size(), throttleBound(kNightModeRate, spanMs));
    EXPECT_GT(scenario->nightMode.size(), scenario->drivingStatus.size());

    // Readings arrive in the order the host made them.
    for (size_t i = 1; i < scenario->drivingStatus.size(); ++i) {
        EXPECT_GT(scenario->drivingStatus[i], scenario->drivingStatus[i - 1]);
    }
    EXPECT_FALSE(log.contains("Sensor source:"));  // Nothing refused or failed.
}

}  // namespace

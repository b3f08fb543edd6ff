/*
 * Keeps telling the phone that driving is unrestricted, and passes gear and night-mode values on
 * from the host. init registers the endpoint and then starts a thread that alternates between
 * reporting and waiting in waitPass. shutdown sets mStop under mLock, wakes that wait and joins
 * the thread before the endpoint goes.
 */
#include "LinuxSensorSource.h"

#include <chrono>
#include <set>
#include <vector>

namespace libmiravo {

// The milliseconds constructor takes kPassMs by reference, which before C++17 requires this
// definition outside the class.
constexpr int LinuxSensorSource::kPassMs;
constexpr int LinuxSensorSource::kPassesPerReport;

void MockSensorDataGeneratorThread::run() {
    for (int pass = 0;; ++pass) {
        if (pass % LinuxSensorSource::kPassesPerReport == 0) {
            mOwner->mEndpoint->reportDrivingStatusData(vesk::DRIVE_STATUS_UNRESTRICTED);
        }
        if (mOwner->waitPass()) return;
    }
}

LinuxSensorSource::LinuxSensorSource(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId)
    : EndpointAdapter(
          receiver, std::make_unique<SensorSource>(&receiver->router(), serviceId, std::set<int>(),
                                                   std::vector<int>())) {
    mThread.setName("mv-sensor");
}

LinuxSensorSource::~LinuxSensorSource() {
    shutdown();
}

bool LinuxSensorSource::init() {
    mEndpoint->addSensor(vesk::SENSOR_DRIVING_STATUS_DATA);
    mEndpoint->addSensor(vesk::SENSOR_NIGHT_MODE);
    if (!registerEndpoint()) {
        veskLog("Sensor source registration failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(mLock);
        mStop = false;
    }
    return mThread.start();
}

int LinuxSensorSource::reportGearData(int gear) {
    return mEndpoint ? mEndpoint->reportGearData(gear) : -1;
}

int LinuxSensorSource::reportNightModeData(bool night) {
    return mEndpoint ? mEndpoint->reportNightModeData(night) : -1;
}

bool LinuxSensorSource::waitPass() {
    std::unique_lock<std::mutex> hold(mLock);
    // The predicate is tested before waiting too, so a stop set between two passes is not missed,
    // and a spurious wake-up does not end the pass early.
    return mStopped.wait_for(hold, std::chrono::milliseconds(kPassMs), [this] { return mStop; });
}

void LinuxSensorSource::shutdown() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        mStop = true;
        mStopped.notify_all();
    }
    // Joined with mLock free, since the waiting thread must retake it to return, and before
    // release, since the thread uses mEndpoint without a lock.
    mThread.join();
    if (mEndpoint) release("Shutting down sensor source.");
}

}  // namespace libmiravo

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "EndpointAdapter.h"
#include "SensorSource.h"
#include "Thread.h"

namespace libmiravo {

class LinuxSensorSource;

// Reports the driving status as unrestricted at once and then every tenth 100 ms pass.
class MockSensorDataGeneratorThread : public Thread {
public:
    explicit MockSensorDataGeneratorThread(LinuxSensorSource* owner) : mOwner(owner) {}
    ~MockSensorDataGeneratorThread() override { join(); }

protected:
    void run() override;

private:
    LinuxSensorSource* const mOwner;  // Not owned; the adapter this thread belongs to.
};

// Declares the driving-status and night-mode sensors and keeps the driving status
// reported as unrestricted while the connection lives.
class LinuxSensorSource : public EndpointAdapter<SensorSource> {
public:
    static constexpr int kPassMs = 100;
    static constexpr int kPassesPerReport = 10;

    LinuxSensorSource(std::shared_ptr<VeskReceiver> receiver, uint8_t serviceId);
    ~LinuxSensorSource() override;

    // The registration's result; the driving-status thread starts only when it succeeded.
    bool init() override;
    // Host threads; -1 after shutdown.
    int reportGearData(int gear);
    int reportNightModeData(bool night);
    // Stops and joins the driving-status thread.
    void shutdown() override;
    const char* name() const override { return "sensor source"; }

private:
    friend class MockSensorDataGeneratorThread;

    // Waits one pass; true when the thread is to end.
    bool waitPass();

    std::mutex mLock;                             // Guards mStop for the wait.
    std::condition_variable mStopped;             // Signalled when mStop is set.
    bool mStop = false;                           // The thread is to end.
    MockSensorDataGeneratorThread mThread{this};  // Last member: joined first.
};

}  // namespace libmiravo

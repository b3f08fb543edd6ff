#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "MessageRoutes.h"
#include "ProtocolEndpointBase.h"
#include "RateThrottler.h"
#include "protos.pb.h"
#include "sensors.pb.h"

// Sensor service endpoint: advertises the car's sensors, answers the phone's sensor
// requests and carries the host's readings to the phone, throttled per sensor type.
// A reading that cannot go out at once is kept as that type's pending value (the latest
// one only) and released by the next request for the type.
//
// Requests arrive on the reader thread; the report operations may be called from any
// host thread. mPendingLock and mThrottleLock are never held together, and nothing is
// sent while either is held.
class SensorSource : public ProtocolEndpointBase {
public:
    static constexpr int kSensorTypeCount = 24;

    // fuelTypes and evConnectorTypes go into the discovery entry; EV connector types are
    // kept only when fuelTypes holds FUEL_TYPE_ELECTRIC. Invalid values are dropped.
    SensorSource(IMessageRouter* router, uint8_t serviceId, const std::set<int>& fuelTypes,
                 const std::vector<int>& evConnectorTypes);
    ~SensorSource() override;

    // Declares a sensor type; call before the endpoint is registered.
    void addSensor(vesk::SensorType type);

    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) override;
    int routeMessage(uint8_t channel, uint16_t type,
                     const std::shared_ptr<IoBuffer>& message) override;

    int handleSensorRequest(const vesk::SensorRequest& request);
    // Asks the type's throttler for a token; true when the type has none.
    bool canSendData(vesk::SensorType type);
    void sendSensorBatch(const vesk::SensorBatch& batch);
    void sendSensorResponse(int status);
    // Sends a SensorError at once, whatever the type's state. Always 0.
    int reportSensorError(int sensorType, int errorType);

    // Report operations: each sends its reading at once or keeps it pending. All return 0.
    // A (hasX, x) pair writes x only when hasX is true; an (array, count) pair replaces the
    // list only when array is non-null and count > 0.
    int reportLocationData(uint64_t timestamp, int value2, int value3, bool hasValue4,
                           int value4, bool hasValue5, int value5, bool hasValue6, int value6,
                           bool hasValue7, int value7);
    int reportCompassData3D(int value1, bool hasValue2, int value2, bool hasValue3, int value3);
    int reportCompassData(int value1);
    int reportSpeedData(int speed, bool hasFlag2, bool flag2, bool hasValue4, int value4);
    int reportRpmData(int rpm);
    int reportOdometerData(int value1, bool hasValue2, int value2);
    int reportFuelData(bool hasValue1, int value1, bool hasValue2, int value2, bool hasFlag,
                       bool flag);
    int reportParkingBrakeData(bool parkingBrake);
    int reportGearData(int gear);
    int reportDiagnosticsData(const uint8_t* data, uint32_t length);
    int reportNightModeData(bool nightMode);
    int reportEnvironmentData(bool hasValue1, int value1, bool hasValue2, int value2,
                              bool hasValue3, int value3);
    int reportHvacData(bool hasValue1, int value1, bool hasValue2, int value2);
    int reportDrivingStatusData(int mask);
    int reportDeadReckoningData(bool hasValue1, int value1, const int* values, int count);
    int reportPassengerData(bool flag);
    int reportDoorData(bool hasFlag1, bool flag1, bool hasFlag2, bool flag2, const bool* flags,
                       int count);
    int reportLightData(bool hasHeadLight, int headLightState, bool hasTurnIndicator,
                        int turnIndicatorState, bool hasFlag, bool flag);
    int reportTirePressureData(const int* pressures, int count);
    int reportAccelerometerData(bool hasValue1, int value1, bool hasValue2, int value2,
                                bool hasValue3, int value3);
    int reportGyroscopeData(bool hasValue1, int value1, bool hasValue2, int value2,
                            bool hasValue3, int value3);
    // Satellites are written when hasCount is set and p, q and u are non-null; values 4
    // and 5 of each satellite only when r and s are both non-null.
    int reportGpsSatelliteData(int value1, bool hasCount, int count, const int* p, const int* q,
                               const bool* u, const int* r, const int* s);
    int reportTollCardData(bool flag);
    int reportVehicleEnergyModelData(energy_model::VehicleEnergyModelData data);
    int reportTrailerData(vesk::TrailerData data);

private:
    // Marshals and queues `message`; logs `what` and queues nothing when marshalling fails.
    void send(uint16_t type, const google::protobuf::MessageLite& message, const char* what);
    static void populateFuelData(vesk::FuelData* entry, bool hasValue1, int value1,
                                 bool hasValue2, int value2, bool hasFlag, bool flag);

    // Sends the reading at once or stores it pending. list(batch) gives the type's list;
    // fill writes the reading into an entry; clearReused empties a reused pending entry.
    template <typename List, typename Fill>
    int report(vesk::SensorType type, List list, bool clearReused, Fill fill);

    std::atomic<int64_t>& requestedRate(int type);
    bool isActive(int type);
    bool isReleasing(int type) const;  // mPendingLock held.
    // Moves the pending value of `type` into `out` and clears its bit; mPendingLock held.
    bool takePendingLocked(int type, vesk::SensorBatch* out);
    // Empties the pending value of `type`; mPendingLock held.
    void discardPendingLocked(int type);
    // Sends `released` (when haveValue), then what became pending for `type` meanwhile,
    // each such value on a token of the type's throttle.
    void finishRelease(int type, vesk::SensorBatch* released, bool haveValue);

    std::set<int> mSensors;                // Declared sensor types; filled before registration.
    const uint32_t mLocationCharacterization;  // LocationCharacterization bits for discovery.
    std::set<int> mFuelTypes;              // Valid FuelType values for discovery.
    std::vector<int> mEvConnectorTypes;    // Valid EvConnectorType values, in given order.
    std::map<int, std::unique_ptr<RateThrottler>> mThrottlers;  // Owned; guarded by mThrottleLock.
    // Latest requested rate per type (index type - 1); -1 = not requested or stopped.
    std::array<std::atomic<int64_t>, kSensorTypeCount> mRequestedRates;
    vesk::SensorBatch mPendingBatch;  // At most one entry per list; guarded by mPendingLock.
    uint32_t mPendingSensors = 0;     // Bit N: type N has a pending value; mPendingLock.
    uint32_t mReleasingSensors = 0;   // Bit N: a request is sending type N's value; mPendingLock.
    uint32_t mPrepaidSensors = 0;     // Bit N: type N's pending value already has its token
                                      // (granted as a release began); mPendingLock.
    std::mutex mPendingLock;          // Guards mPendingBatch and the three bit sets.
    std::mutex mThrottleLock;         // Guards mThrottlers and every acquireToken.

    static const Route<SensorSource> kRoutes[];  // Sensor message types to handlers.
};

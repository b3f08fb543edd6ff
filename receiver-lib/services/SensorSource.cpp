/*
 * Sends the car's sensor readings to the phone and answers the phone's requests to start or stop a
 * sensor type. A report operation passes its reading to report(), which either sends it at once as
 * a batch of one or keeps it as the single pending value of its type. A start request moves that
 * pending value out through finishRelease(), which goes on until nothing it may send is left.
 * Sensors are added before discovery and before requests arrive, since a request for a type not
 * added is refused. mPendingLock guards the pending batch and the pending, releasing and prepaid
 * masks; mThrottleLock guards the throttlers, and the two are never held together.
 */
#include "SensorSource.h"

#include <utility>

#include "EnergyModelFloats.h"
#include "MessageRoutes.h"
#include "VeskLog.h"

namespace {

// The rate that stops a type and also the state before its first request. Every other rate, 0
// included, counts as a start.
constexpr int64_t kStopped = -1;

// Must hold before requestedRate() or sensorBit() is used with a number from the phone, because
// the first indexes an array with it and the second shifts by it.
bool isSensorType(int type) {
    return type >= 1 && type <= SensorSource::kSensorTypeCount;
}

// Bit number equals the type, so type 3 gives 8 and bit 0 stays unused. The masks built from it
// have room for types up to 31.
uint32_t sensorBit(int type) {
    return 1u << type;
}

// Calls f with an accessor that maps a batch to the list of `type`.
template <typename F>
void withSensorList(int type, F&& f) {
    using B = vesk::SensorBatch;
    // The accessors return different list types, so f has to be a generic callable. A new sensor
    // type needs a case here: without one f is not called, and takePendingLocked() would report a
    // value taken without having moved any.
    switch (type) {
        case vesk::SENSOR_LOCATION: f([](B* b) { return b->mutable_location_data(); }); break;
        case vesk::SENSOR_COMPASS: f([](B* b) { return b->mutable_compass_data(); }); break;
        case vesk::SENSOR_SPEED: f([](B* b) { return b->mutable_speed_data(); }); break;
        case vesk::SENSOR_RPM: f([](B* b) { return b->mutable_rpm_data(); }); break;
        case vesk::SENSOR_ODOMETER: f([](B* b) { return b->mutable_odometer_data(); }); break;
        case vesk::SENSOR_FUEL: f([](B* b) { return b->mutable_fuel_data(); }); break;
        case vesk::SENSOR_PARKING_BRAKE:
            f([](B* b) { return b->mutable_parking_brake_data(); });
            break;
        case vesk::SENSOR_GEAR: f([](B* b) { return b->mutable_gear_data(); }); break;
        case vesk::SENSOR_OBDII_DIAGNOSTIC_CODE:
            f([](B* b) { return b->mutable_diagnostics_data(); });
            break;
        case vesk::SENSOR_NIGHT_MODE: f([](B* b) { return b->mutable_night_mode_data(); }); break;
        case vesk::SENSOR_ENVIRONMENT_DATA:
            f([](B* b) { return b->mutable_environment_data(); });
            break;
        case vesk::SENSOR_HVAC_DATA: f([](B* b) { return b->mutable_hvac_data(); }); break;
        case vesk::SENSOR_DRIVING_STATUS_DATA:
            f([](B* b) { return b->mutable_driving_status_data(); });
            break;
        case vesk::SENSOR_DEAD_RECKONING_DATA:
            f([](B* b) { return b->mutable_dead_reckoning_data(); });
            break;
        case vesk::SENSOR_PASSENGER_DATA:
            f([](B* b) { return b->mutable_passenger_data(); });
            break;
        case vesk::SENSOR_DOOR_DATA: f([](B* b) { return b->mutable_door_data(); }); break;
        case vesk::SENSOR_LIGHT_DATA: f([](B* b) { return b->mutable_light_data(); }); break;
        case vesk::SENSOR_TIRE_PRESSURE_DATA:
            f([](B* b) { return b->mutable_tire_pressure_data(); });
            break;
        case vesk::SENSOR_ACCELEROMETER_DATA:
            f([](B* b) { return b->mutable_accelerometer_data(); });
            break;
        case vesk::SENSOR_GYROSCOPE_DATA:
            f([](B* b) { return b->mutable_gyroscope_data(); });
            break;
        case vesk::SENSOR_GPS_SATELLITE_DATA:
            f([](B* b) { return b->mutable_gps_satellite_data(); });
            break;
        case vesk::SENSOR_TOLL_CARD: f([](B* b) { return b->mutable_toll_card_data(); }); break;
        case vesk::SENSOR_VEHICLE_ENERGY_MODEL_DATA:
            f([](B* b) { return b->mutable_vehicle_energy_model_data(); });
            break;
        case vesk::SENSOR_TRAILER_DATA: f([](B* b) { return b->mutable_trailer_data(); }); break;
        default: break;
    }
}

// Replaces `list` with the `count` elements at `values` when there are any.
template <typename List, typename T>
void replaceList(List* list, const T* values, int count) {
    // A null array or a count of 0 or less leaves the list as it was; it does not empty it.
    if (values == nullptr || count <= 0) return;
    list->Clear();
    list->Reserve(count);
    for (int i = 0; i < count; ++i) list->Add(values[i]);
}

}  // namespace

// Fuel types are filtered first because the connector check below looks at the accepted ones, not
// at the ones passed in. A bad value is logged and dropped, and construction goes on with the
// rest.
SensorSource::SensorSource(IMessageRouter* router, uint8_t serviceId,
                           const std::set<int>& fuelTypes,
                           const std::vector<int>& evConnectorTypes)
    : ProtocolEndpointBase(serviceId, router), mLocationCharacterization(vesk::RAW_GPS_ONLY) {
    for (int fuelType : fuelTypes) {
        if (vesk::FuelType_IsValid(fuelType)) {
            mFuelTypes.insert(fuelType);
        } else {
            veskLog("Sensor source: fuel type %d is not valid; ignored", fuelType);
        }
    }
    // Connectors depend on the electric fuel type as a group: without it the whole list is
    // dropped. An empty list takes the other branch, where the loop does nothing and no line is
    // logged.
    if (!evConnectorTypes.empty() && mFuelTypes.count(vesk::FUEL_TYPE_ELECTRIC) == 0) {
        veskLog("Sensor source: EV connector types without FUEL_TYPE_ELECTRIC; ignored");
    } else {
        for (int connector : evConnectorTypes) {
            if (vesk::EvConnectorType_IsValid(connector)) {
                mEvConnectorTypes.push_back(connector);
            } else {
                veskLog("Sensor source: EV connector type %d is not valid; ignored", connector);
            }
        }
    }
    // With every type stopped, readings reported before the phone's first request are held as
    // pending values.
    for (std::atomic<int64_t>& rate : mRequestedRates) rate.store(kStopped);
}

SensorSource::~SensorSource() = default;

// Takes no lock, while discovery and request handling read the same set, so call it before either
// can run. A sensor added after discovery is missing from the response already built.
void SensorSource::addSensor(vesk::SensorType type) {
    if (!vesk::SensorType_IsValid(type)) {
        veskLog("Sensor source: sensor type %d is not valid; ignored", static_cast<int>(type));
        return;
    }
    mSensors.insert(type);
}

// Adds one service entry built from what the constructor and addSensor() accepted. The enum casts
// rely on the validity checks made there.
void SensorSource::addDiscoveryInfo(vesk::ServiceDiscoveryResponse* response) {
    vesk::Service* service = response->add_services();
    service->set_id(serviceId());
    vesk::SensorSourceService* descriptor = service->mutable_sensor_source_service();
    for (int type : mSensors) {
        descriptor->add_sensors()->set_sensor_type(static_cast<vesk::SensorType>(type));
    }
    descriptor->set_location_characterization(mLocationCharacterization);
    for (int fuelType : mFuelTypes) {
        descriptor->add_supported_fuel_types(static_cast<vesk::FuelType>(fuelType));
    }
    for (int connector : mEvConnectorTypes) {
        descriptor->add_supported_ev_connector_types(static_cast<vesk::EvConnectorType>(connector));
    }
}

// A sensor request is the one message this service accepts; the other message types here are
// outgoing.
const Route<SensorSource> SensorSource::kRoutes[] = {
    route<&SensorSource::handleSensorRequest>(vesk::SENSOR_MESSAGE_REQUEST),
};

int SensorSource::routeMessage(uint8_t channel, uint16_t type,
                               const std::shared_ptr<IoBuffer>& message) {
    return dispatch(*this, kRoutes, channel, type, message);
}

// Works in a fixed order: check the type, make sure a throttler exists, switch the rate, answer,
// then release the held reading. The status sent to the phone is also the return value.
int SensorSource::handleSensorRequest(const vesk::SensorRequest& request) {
    const int type = request.type();
    const int64_t rate = request.rate();
    // The range test comes first because later steps index and shift by the type. A refused
    // request changes no rate, throttler or pending value.
    if (!isSensorType(type) || mSensors.count(type) == 0) {
        sendSensorResponse(vesk::STATUS_INVALID_SENSOR);
        return vesk::STATUS_INVALID_SENSOR;
    }
    const bool start = rate != kStopped;

    // The throttler exists before the rate says "active", so no report finds the type
    // active without one. A stop request creates none: the first start decides.
    if (start) {
        std::lock_guard<std::mutex> lock(mThrottleLock);
        // Requests with rates 100, -1 and 500 leave the throttler created with 100 in place. The
        // stored rate becomes 500, but here it only tells whether the type is active.
        if (mThrottlers.find(type) == mThrottlers.end()) {
            mThrottlers.emplace(type, RateThrottler::create(rate));
        }
    }

    // Rate and pending value change together, so a report that raced this request is
    // either taken here or finds the type active.
    vesk::SensorBatch released;
    // Stays false for a stop, and for a start that finds nothing pending; finishRelease() then
    // skips its first send but still has to run to end the release.
    bool haveValue = false;
    {
        std::lock_guard<std::mutex> lock(mPendingLock);
        requestedRate(type).store(rate);
        if (start) {
            haveValue = takePendingLocked(type, &released);
            // Until the release is out, readings of this type queue behind it.
            mReleasingSensors |= sensorBit(type);
        }
    }

    // The answer is queued before the held reading. Since the releasing bit is already set, a
    // reading reported meanwhile cannot overtake the answer either. No lock is held while sending.
    sendSensorResponse(vesk::STATUS_SUCCESS);
    if (start) finishRelease(type, &released, haveValue);
    return vesk::STATUS_SUCCESS;
}

// The caller must have set the type's releasing bit. Each way out clears it under the same hold of
// mPendingLock that decided to stop, so a reading either is seen by this loop or finds the release
// over.
void SensorSource::finishRelease(int type, vesk::SensorBatch* released, bool haveValue) {
    // Readings handed in while the release is being sent queue behind it. Each goes out
    // next as it would have at once: on a token of the throttle, while the type is
    // active and the channel open; otherwise it stays pending like any refused reading.
    // Every round after the first spends a token, so a positive rate bounds the rounds.
    for (;;) {
        // The first round sends the value held before the start without asking the throttler, so
        // the phone gets the latest known reading straight away.
        if (haveValue) sendSensorBatch(*released);
        // takePendingLocked() appends to the batch, so without this the second round would send
        // the first reading again along with the new one.
        released->Clear();
        bool prepaid = false;
        {
            std::lock_guard<std::mutex> lock(mPendingLock);
            // Read and cleared in one step, so the bit pays for one round at most. Several
            // readings granted during a send collapse into one bit, just as they collapse into one
            // pending value.
            prepaid = (mPrepaidSensors & sensorBit(type)) != 0;
            mPrepaidSensors &= ~sensorBit(type);
            // A stop that arrived during the send ends the release here; the pending value is kept
            // for the next start.
            if (!isActive(type) || (mPendingSensors & sensorBit(type)) == 0) {
                mReleasingSensors &= ~sensorBit(type);
                return;
            }
        }
        // Evaluated without mPendingLock because canSendData() takes the other lock. The order of
        // the tests matters: a closed channel or a prepaid token ends the evaluation before
        // another token is spent.
        const bool granted =
            isChannelOpen() && (prepaid || canSendData(static_cast<vesk::SensorType>(type)));
        std::lock_guard<std::mutex> lock(mPendingLock);
        // The lock was free in between, so the type may have been stopped and is tested again. A
        // newer reading may also have replaced the pending one, in which case the newer one is
        // sent.
        haveValue = granted && isActive(type) && takePendingLocked(type, released);
        if (!haveValue) {
            mReleasingSensors &= ~sensorBit(type);
            return;
        }
    }
}

// Spends a token when it succeeds, so it is called only once the other conditions for sending
// hold. A type without a throttler is not limited.
bool SensorSource::canSendData(vesk::SensorType type) {
    std::lock_guard<std::mutex> lock(mThrottleLock);
    auto it = mThrottlers.find(type);
    if (it == mThrottlers.end()) return true;
    return it->second->acquireToken();
}

// Common path of batches, responses and errors. A message that cannot be marshalled is logged
// under the name in `what` and dropped; callers are not told.
void SensorSource::send(uint16_t type, const google::protobuf::MessageLite& message,
                        const char* what) {
    IoBuffer buffer;
    if (!router()->marshallProto(type, message, &buffer)) {
        veskLog("Sensor source: failed to marshal %s; not sent", what);
        return;
    }
    queueOutgoing(buffer.begin(), buffer.size());
}

void SensorSource::sendSensorBatch(const vesk::SensorBatch& batch) {
    send(vesk::SENSOR_MESSAGE_BATCH, batch, "sensor batch");
}

// The status is checked before the cast because protobuf enum setters expect a value of the enum.
void SensorSource::sendSensorResponse(int status) {
    if (!vesk::MessageStatus_IsValid(status)) {
        veskLog("Sensor source: status %d is not valid; response not sent", status);
        return;
    }
    vesk::SensorResponse response;
    response.set_status(static_cast<vesk::MessageStatus>(status));
    send(vesk::SENSOR_MESSAGE_RESPONSE, response, "sensor response");
}

// Errors bypass the throttle and the pending store: they go straight to send(), whether or not the
// phone has started the type. The result is 0 even when an invalid value keeps the error from
// being sent.
int SensorSource::reportSensorError(int sensorType, int errorType) {
    if (!vesk::SensorType_IsValid(sensorType) || !vesk::SensorErrorType_IsValid(errorType)) {
        veskLog("Sensor source: sensor error %d for sensor type %d is not valid; not sent",
                errorType, sensorType);
        return 0;
    }
    vesk::SensorError error;
    error.set_sensor_type(static_cast<vesk::SensorType>(sensorType));
    error.set_sensor_error_type(static_cast<vesk::SensorErrorType>(errorType));
    send(vesk::SENSOR_MESSAGE_ERROR, error, "sensor error");
    return 0;
}

// Types start at 1 and the array at 0, so type 1 uses slot 0. The range is not checked here;
// callers pass a type that passed isSensorType() or a fixed enum value.
std::atomic<int64_t>& SensorSource::requestedRate(int type) {
    return mRequestedRates[type - 1];
}

// The rate is atomic, so this may be asked without a lock, but the answer can then be outdated at
// once. It stays true only while mPendingLock is held, because requests store the rate under that
// lock.
bool SensorSource::isActive(int type) {
    return requestedRate(type).load() != kStopped;
}

// Call with mPendingLock held; the mask is changed under it.
bool SensorSource::isReleasing(int type) const {
    return (mReleasingSensors & sensorBit(type)) != 0;
}

// Call with mPendingLock held. Appends the pending reading to `out` and returns true, or leaves
// `out` alone and returns false when the type has none. The mask decides this, not the list, which
// keeps its entry after a take.
bool SensorSource::takePendingLocked(int type, vesk::SensorBatch* out) {
    if ((mPendingSensors & sensorBit(type)) == 0) return false;
    withSensorList(type, [&](auto list) {
        // Swapping with a newly added entry moves the reading without a copy and leaves an empty
        // entry behind. Reports that do not clear a reused entry depend on it being empty.
        auto* pending = list(&mPendingBatch);
        // The emptied entry stays for the next pending report to reuse.
        list(out)->Add()->Swap(pending->Mutable(0));
    });
    mPendingSensors &= ~sensorBit(type);
    return true;
}

// Call with mPendingLock held. The entry is cleared as well as its bit, because the next report
// may fill it without clearing it first.
void SensorSource::discardPendingLocked(int type) {
    if ((mPendingSensors & sensorBit(type)) == 0) return;
    withSensorList(type, [&](auto list) { list(&mPendingBatch)->Mutable(0)->Clear(); });
    mPendingSensors &= ~sensorBit(type);
}

// `list` picks the type's list in a batch and `fill` writes the reading into one entry. `fill`
// runs exactly once per call, on the pending entry or on the one being sent, so it may move its
// data out. `clearReused` must be true when `fill` can leave a field unset. The result is 0
// whether the reading was sent or kept.
template <typename List, typename Fill>
int SensorSource::report(vesk::SensorType type, List list, bool clearReused, Fill fill) {
    // A reading goes out at once only while the phone wants the type, the channel is open
    // (a closed channel would drop it) and the throttler grants a token; otherwise it is
    // the type's pending value. While a request releases the type, the reading queues
    // behind the release, which asks for its token. When no token was asked for, the
    // type's state is looked at again under mPendingLock, and a request that turned it on
    // meanwhile earns one more try.
    auto keepPending = [&] {  // mPendingLock held.
        // The list never grows beyond one entry per type, so a newer reading overwrites the older
        // one and the phone later gets only the latest.
        auto* pending = list(&mPendingBatch);
        auto* entry = pending->empty() ? pending->Add() : pending->Mutable(0);
        // Say accelerometer values 5 and 6 are pending and a new report has only a first value of
        // 7. Without the clear, the entry would pair the new 7 with the old 6.
        if (clearReused) entry->Clear();
        fill(entry);
        mPendingSensors |= sensorBit(type);
    };
    // Runs at most twice, since the retry below needs firstTry.
    for (bool firstTry = true;; firstTry = false) {
        // Read without the lock as a first guess. When it is false no token is requested, so
        // readings that cannot go out do not use up the throttle.
        const bool asked = isActive(type) && isChannelOpen();
        if (asked) {
            std::lock_guard<std::mutex> lock(mPendingLock);
            // Tested before canSendData(), so a reading that only queues behind a release does not
            // cost a token here.
            if (isReleasing(type)) {
                keepPending();
                return 0;
            }
        }
        const bool granted = asked && canSendData(type);
        {
            std::lock_guard<std::mutex> lock(mPendingLock);
            // The release can start while the token is being acquired, hence the second test.
            // Recording the token as prepaid keeps finishRelease() from spending another one on
            // the same reading.
            if (granted && isReleasing(type)) {
                // A release began meanwhile: it sends this reading on the token granted here.
                mPrepaidSensors |= sensorBit(type);
                keepPending();
                return 0;
            }
            // Covers two cases. A reading the throttler refused (asked is true) is kept without a
            // retry. A reading that found the type stopped or the channel closed is checked again:
            // if a start came and its release already ended, nobody would pick up a value stored
            // now, so the loop tries to send it. If that release is still running, the value is
            // stored and the release collects it.
            if (!granted) {
                if (firstTry && !asked && isActive(type) && isChannelOpen() &&
                    !isReleasing(type)) {
                    continue;
                }
                keepPending();
                return 0;
            }
            // An older pending value must not follow this one.
            discardPendingLocked(type);
        }
        // A fresh batch holding only this reading, marshalled and queued after the lock is dropped
        // so that other reports are not held up.
        vesk::SensorBatch batch;
        fill(list(&batch)->Add());
        sendSensorBatch(batch);
        return 0;
    }
}

// A field whose has-flag is false is not touched, so the entry must come in empty;
// reportFuelData() asks report() to clear it.
void SensorSource::populateFuelData(vesk::FuelData* entry, bool hasValue1, int value1,
                                    bool hasValue2, int value2, bool hasFlag, bool flag) {
    if (hasValue1) entry->set_fuel_value_1(value1);
    if (hasValue2) entry->set_fuel_value_2(value2);
    if (hasFlag) entry->set_fuel_flag(flag);
}

// ---------------------------------------------------------------------------
// Report operations. Readings are never logged.

using Batch = vesk::SensorBatch;

// Values 4 to 7 are left unset unless their flag is true, which is why a reused entry is cleared.
int SensorSource::reportLocationData(uint64_t timestamp, int value2, int value3,
                                     bool hasValue4, int value4, bool hasValue5, int value5,
                                     bool hasValue6, int value6, bool hasValue7, int value7) {
    return report(
            vesk::SENSOR_LOCATION, [](Batch* b) { return b->mutable_location_data(); }, true,
            [&](vesk::LocationData* e) {
                e->set_timestamp(timestamp);
                e->set_location_value_2(value2);
                e->set_location_value_3(value3);
                // The conversion to unsigned wraps negative numbers: -1 becomes 4294967295.
                if (hasValue4) e->set_location_value_4(static_cast<uint32_t>(value4));
                if (hasValue5) e->set_location_value_5(value5);
                if (hasValue6) e->set_location_value_6(value6);
                if (hasValue7) e->set_location_value_7(value7);
            });
}

int SensorSource::reportCompassData3D(int value1, bool hasValue2, int value2, bool hasValue3,
                                      int value3) {
    return report(
            vesk::SENSOR_COMPASS, [](Batch* b) { return b->mutable_compass_data(); }, true,
            [&](vesk::CompassData* e) {
                e->set_compass_value_1(value1);
                if (hasValue2) e->set_compass_value_2(value2);
                if (hasValue3) e->set_compass_value_3(value3);
            });
}

// Shares the pending entry of the three-value form, so a one-value report also drops a second and
// third value still pending from an earlier one.
int SensorSource::reportCompassData(int value1) {
    return reportCompassData3D(value1, false, 0, false, 0);
}

int SensorSource::reportSpeedData(int speed, bool hasFlag2, bool flag2, bool hasValue4,
                                  int value4) {
    return report(
            vesk::SENSOR_SPEED, [](Batch* b) { return b->mutable_speed_data(); }, true,
            [&](vesk::SpeedData* e) {
                e->set_speed(speed);
                if (hasFlag2) e->set_speed_flag_2(flag2);
                if (hasValue4) e->set_speed_value_4(value4);
            });
}

// The single field is written every time, so a reused entry needs no clearing.
int SensorSource::reportRpmData(int rpm) {
    return report(
            vesk::SENSOR_RPM, [](Batch* b) { return b->mutable_rpm_data(); }, false,
            [&](vesk::RpmData* e) { e->set_rpm(rpm); });
}

int SensorSource::reportOdometerData(int value1, bool hasValue2, int value2) {
    return report(
            vesk::SENSOR_ODOMETER, [](Batch* b) { return b->mutable_odometer_data(); }, true,
            [&](vesk::OdometerData* e) {
                e->set_odometer_value_1(value1);
                if (hasValue2) e->set_odometer_value_2(value2);
            });
}

// With all three flags false an empty fuel entry is still sent or kept, and it replaces an older
// pending one.
int SensorSource::reportFuelData(bool hasValue1, int value1, bool hasValue2, int value2,
                                 bool hasFlag, bool flag) {
    return report(
            vesk::SENSOR_FUEL, [](Batch* b) { return b->mutable_fuel_data(); }, true,
            [&](vesk::FuelData* e) {
                populateFuelData(e, hasValue1, value1, hasValue2, value2, hasFlag, flag);
            });
}

int SensorSource::reportParkingBrakeData(bool parkingBrake) {
    return report(
            vesk::SENSOR_PARKING_BRAKE, [](Batch* b) { return b->mutable_parking_brake_data(); },
            false, [&](vesk::ParkingBrakeData* e) { e->set_parking_brake(parkingBrake); });
}

// The check comes before report(), so a refused gear spends no token and leaves an earlier pending
// gear in place. The log line omits the value because readings are not logged.
int SensorSource::reportGearData(int gear) {
    if (!vesk::Gear_IsValid(gear)) {
        veskLog("Sensor source: gear report with an invalid value refused");
        return 0;
    }
    return report(
            vesk::SENSOR_GEAR, [](Batch* b) { return b->mutable_gear_data(); }, false,
            [&](vesk::GearData* e) { e->set_gear(static_cast<vesk::Gear>(gear)); });
}

int SensorSource::reportDiagnosticsData(const uint8_t* data, uint32_t length) {
    // Null is accepted with length 0, since the pointer is then not read.
    if (data == nullptr && length > 0) {
        veskLog("Sensor source: diagnostics report without data refused");
        return 0;
    }
    return report(
            vesk::SENSOR_OBDII_DIAGNOSTIC_CODE,
            [](Batch* b) { return b->mutable_diagnostics_data(); }, true,
            [&](vesk::DiagnosticsData* e) {
                if (length > 0) {
                    e->set_diagnostic_code(data, length);
                } else {
                    e->set_diagnostic_code("");
                }
            });
}

int SensorSource::reportNightModeData(bool nightMode) {
    return report(
            vesk::SENSOR_NIGHT_MODE, [](Batch* b) { return b->mutable_night_mode_data(); },
            false, [&](vesk::NightModeData* e) { e->set_night_mode(nightMode); });
}

int SensorSource::reportEnvironmentData(bool hasValue1, int value1, bool hasValue2, int value2,
                                        bool hasValue3, int value3) {
    return report(
            vesk::SENSOR_ENVIRONMENT_DATA, [](Batch* b) { return b->mutable_environment_data(); },
            true, [&](vesk::EnvironmentData* e) {
                if (hasValue1) e->set_environment_value_1(value1);
                if (hasValue2) e->set_environment_value_2(value2);
                if (hasValue3) e->set_environment_value_3(value3);
            });
}

int SensorSource::reportHvacData(bool hasValue1, int value1, bool hasValue2, int value2) {
    return report(
            vesk::SENSOR_HVAC_DATA, [](Batch* b) { return b->mutable_hvac_data(); }, true,
            [&](vesk::HvacData* e) {
                if (hasValue1) e->set_hvac_value_1(value1);
                if (hasValue2) e->set_hvac_value_2(value2);
            });
}

// The mask goes out as given, with no check against an enum.
int SensorSource::reportDrivingStatusData(int mask) {
    return report(
            vesk::SENSOR_DRIVING_STATUS_DATA,
            [](Batch* b) { return b->mutable_driving_status_data(); }, false,
            [&](vesk::DrivingStatusData* e) { e->set_driving_status(mask); });
}

// `values` must hold `count` elements. They are read before the call returns, even when the
// reading is only kept, so the caller may reuse the array afterwards.
int SensorSource::reportDeadReckoningData(bool hasValue1, int value1, const int* values,
                                          int count) {
    return report(
            vesk::SENSOR_DEAD_RECKONING_DATA,
            [](Batch* b) { return b->mutable_dead_reckoning_data(); }, true,
            [&](vesk::DeadReckoningData* e) {
                if (hasValue1) e->set_dead_reckoning_value_1(value1);
                replaceList(e->mutable_dead_reckoning_values_2(), values, count);
            });
}

int SensorSource::reportPassengerData(bool flag) {
    return report(
            vesk::SENSOR_PASSENGER_DATA, [](Batch* b) { return b->mutable_passenger_data(); },
            false, [&](vesk::PassengerData* e) { e->set_passenger_flag(flag); });
}

// The two flags are optional one by one and the list is separate from them: null `flags` or a
// count of 0 gives an entry without list elements.
int SensorSource::reportDoorData(bool hasFlag1, bool flag1, bool hasFlag2, bool flag2,
                                 const bool* flags, int count) {
    return report(
            vesk::SENSOR_DOOR_DATA, [](Batch* b) { return b->mutable_door_data(); }, true,
            [&](vesk::DoorData* e) {
                if (hasFlag1) e->set_door_flag_1(flag1);
                if (hasFlag2) e->set_door_flag_2(flag2);
                replaceList(e->mutable_door_flags(), flags, count);
            });
}

int SensorSource::reportLightData(bool hasHeadLight, int headLightState, bool hasTurnIndicator,
                                  int turnIndicatorState, bool hasFlag, bool flag) {
    // A state is checked only when its has-flag is true, so an unused argument may hold any
    // number. One invalid state refuses the whole report, including a valid other state and the
    // flag.
    if ((hasHeadLight && !vesk::HeadLightState_IsValid(headLightState)) ||
        (hasTurnIndicator && !vesk::TurnIndicatorState_IsValid(turnIndicatorState))) {
        veskLog("Sensor source: light report with an invalid state refused");
        return 0;
    }
    return report(
            vesk::SENSOR_LIGHT_DATA, [](Batch* b) { return b->mutable_light_data(); }, true,
            [&](vesk::LightData* e) {
                if (hasHeadLight) {
                    e->set_head_light_state(static_cast<vesk::HeadLightState>(headLightState));
                }
                if (hasTurnIndicator) {
                    e->set_turn_indicator_state(
                            static_cast<vesk::TurnIndicatorState>(turnIndicatorState));
                }
                if (hasFlag) e->set_light_flag(flag);
            });
}

int SensorSource::reportTirePressureData(const int* pressures, int count) {
    return report(
            vesk::SENSOR_TIRE_PRESSURE_DATA,
            [](Batch* b) { return b->mutable_tire_pressure_data(); }, false,
            [&](vesk::TirePressureData* e) {
                replaceList(e->mutable_tire_pressures(), pressures, count);
            });
}

int SensorSource::reportAccelerometerData(bool hasValue1, int value1, bool hasValue2,
                                          int value2, bool hasValue3, int value3) {
    return report(
            vesk::SENSOR_ACCELEROMETER_DATA,
            [](Batch* b) { return b->mutable_accelerometer_data(); }, true,
            [&](vesk::AccelerometerData* e) {
                if (hasValue1) e->set_accelerometer_value_1(value1);
                if (hasValue2) e->set_accelerometer_value_2(value2);
                if (hasValue3) e->set_accelerometer_value_3(value3);
            });
}

int SensorSource::reportGyroscopeData(bool hasValue1, int value1, bool hasValue2, int value2,
                                      bool hasValue3, int value3) {
    return report(
            vesk::SENSOR_GYROSCOPE_DATA, [](Batch* b) { return b->mutable_gyroscope_data(); },
            true, [&](vesk::GyroscopeData* e) {
                if (hasValue1) e->set_gyroscope_value_1(value1);
                if (hasValue2) e->set_gyroscope_value_2(value2);
                if (hasValue3) e->set_gyroscope_value_3(value3);
            });
}

// Builds the entry in stages. Without a count only value1 is set; with a count but p, q or u null,
// the count goes out without satellites. r and s are used only as a pair: with count 2 and r null,
// two satellites are added with three fields each. Arrays that are given must hold `count`
// elements.
int SensorSource::reportGpsSatelliteData(int value1, bool hasCount, int count, const int* p,
                                         const int* q, const bool* u, const int* r,
                                         const int* s) {
    return report(
            vesk::SENSOR_GPS_SATELLITE_DATA,
            [](Batch* b) { return b->mutable_gps_satellite_data(); }, true,
            [&](vesk::GpsSatelliteData* e) {
                e->set_gps_value_1(value1);
                if (!hasCount) return;
                e->set_gps_value_2(count);
                if (p == nullptr || q == nullptr || u == nullptr) return;
                for (int i = 0; i < count; ++i) {
                    vesk::GpsSatellite* satellite = e->add_satellites();
                    satellite->set_satellite_value_1(p[i]);
                    satellite->set_satellite_value_2(q[i]);
                    satellite->set_satellite_flag_3(u[i]);
                    if (r != nullptr && s != nullptr) {
                        satellite->set_satellite_value_4(r[i]);
                        satellite->set_satellite_value_5(s[i]);
                    }
                }
            });
}

int SensorSource::reportTollCardData(bool flag) {
    return report(
            vesk::SENSOR_TOLL_CARD, [](Batch* b) { return b->mutable_toll_card_data(); }, false,
            [&](vesk::TollCardData* e) { e->set_toll_card_flag(flag); });
}

// Taken by value because the reading is swapped into the entry instead of copied. The swap
// replaces the entry's whole content, so no clearing is needed; an older pending model ends up in
// `data` and is destroyed on return. Normalising first covers both the sent and the kept reading.
int SensorSource::reportVehicleEnergyModelData(energy_model::VehicleEnergyModelData data) {
    normaliseNegativeZeros(&data);  // The same bytes on every message library version.
    return report(
            vesk::SENSOR_VEHICLE_ENERGY_MODEL_DATA,
            [](Batch* b) { return b->mutable_vehicle_energy_model_data(); }, false,
            [&](energy_model::VehicleEnergyModelData* e) { e->Swap(&data); });
}

// Works by swap like the energy model: `data` is this call's own copy, and report() fills only one
// entry, so it is emptied only once.
int SensorSource::reportTrailerData(vesk::TrailerData data) {
    return report(
            vesk::SENSOR_TRAILER_DATA, [](Batch* b) { return b->mutable_trailer_data(); }, false,
            [&](vesk::TrailerData* e) { e->Swap(&data); });
}

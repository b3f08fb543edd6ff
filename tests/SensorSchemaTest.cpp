/*
 * Pins the wire bytes and presence rules of two generated protobuf schemas, one with proto2 rules
 * and one with proto3 rules. Tests build a message through its setters and compare its hex dump
 * with literal bytes, or feed hex through a shared parse helper and inspect what survived. The
 * expected strings encode field numbers, wire types and output order, so renumbering or retyping a
 * field that they cover fails here even when the C++ still compiles. Each test builds its own
 * messages and shares no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "EnergyModelFloats.h"
#include "Hex.h"
#include "SchemaCases.h"
#include "energy_model.pb.h"
#include "protos.pb.h"
#include "sensors.pb.h"

namespace {

// Returns the message even when parsing fails, so a test can look at what was read before the
// failure. The flag is overwritten on each call; under proto2 rules it is false for missing
// required fields as well as for malformed bytes.
template <typename Msg>
Msg parsed(const std::string& hex, bool* ok) {
    Msg msg;
    const std::string bytes = fromHex(hex);
    *ok = msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    return msg;
}

// ---------------------------------------------------------------------------
// Sensor channel messages (proto2).

TEST(SensorSchemaTest, ChannelMessageEncodings) {
    // A negative int32 is sign-extended to 64 bits before varint encoding, so -1 takes ten bytes:
    // nine FF and a final 01. The key 10 is field 2, wire type 0 (2 * 8 + 0).
    vesk::SensorRequest stop;
    stop.set_type(vesk::SENSOR_GEAR);
    stop.set_rate(-1);
    EXPECT_EQ(hexOf(stop), "08 08 10 FF FF FF FF FF FF FF FF FF 01");

    // Enums are encoded like int32, so the negative status also needs ten bytes: F7 carries the
    // low seven bits 0x77, which makes the value -9.
    vesk::SensorResponse response;
    EXPECT_EQ(response.status(), vesk::STATUS_UNSOLICITED_MESSAGE);
    response.set_status(vesk::STATUS_INVALID_SENSOR);
    EXPECT_EQ(hexOf(response), "08 F7 FF FF FF FF FF FF FF FF 01");

    // Getters of unset fields return the defaults, so a plausible value does not prove that the
    // field is present; IsInitialized is what reports the missing required ones.
    vesk::SensorError error;
    EXPECT_EQ(error.sensor_type(), vesk::SENSOR_LOCATION);
    EXPECT_EQ(error.sensor_error_type(), vesk::SENSOR_OK);
    EXPECT_FALSE(error.IsInitialized());

    EXPECT_EQ(vesk::SENSOR_MESSAGE_REQUEST, 0x8001);
    EXPECT_EQ(vesk::SENSOR_MESSAGE_ERROR, 0x8004);
    // Zero is not a declared value here, so the default SENSOR_OK is a non-zero number.
    EXPECT_FALSE(vesk::SensorErrorType_IsValid(0));
    EXPECT_TRUE(vesk::SensorErrorType_IsValid(3));
}

TEST(SensorSchemaTest, RequestParsing) {
    struct Case {
        const char* name;
        const char* hex;
        bool ok;
    };
    // 0x19 is 25, which the enum does not declare. Proto2 moves such a value to the unknown fields
    // and leaves the required type unset, so that row fails just as a missing field does.
    const Case cases[] = {
            {"complete", "08 0A 10 05", true},
            {"fields in reverse order", "10 05 08 0A", true},
            {"rate missing", "08 0A", false},
            {"type outside the enum", "08 19 10 05", false},
            {"unknown field kept", "08 0A 10 05 18 01", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        vesk::SensorRequest request = parsed<vesk::SensorRequest>(c.hex, &ok);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(request.type(), vesk::SENSOR_NIGHT_MODE);
            EXPECT_EQ(request.rate(), 5);
        }
    }
}

TEST(SensorSchemaTest, BatchKeysAndInitialisation) {
    vesk::SensorBatch batch;
    vesk::LocationData* location = batch.add_location_data();
    location->set_timestamp(5);
    location->set_location_value_2(1);
    location->set_location_value_3(2);
    batch.add_door_data();
    batch.add_trailer_data();
    // Output follows field numbers. Fields above 15 need two-byte keys: 82 01 is 130, field 16
    // with wire type 2, and C2 01 is 194, field 24. Both entries are empty, hence length 00.
    EXPECT_EQ(hexOf(batch), "0A 06 08 05 10 01 18 02 82 01 00 C2 01 00");
    EXPECT_TRUE(batch.IsInitialized());

    // Lists whose entries have required fields make the batch incomplete.
    batch.add_toll_card_data();
    EXPECT_FALSE(batch.IsInitialized());
    // Presence counts, not the value: setting false is enough to satisfy the required flag.
    batch.mutable_toll_card_data(0)->set_toll_card_flag(false);
    EXPECT_TRUE(batch.IsInitialized());
    batch.add_gps_satellite_data()->set_gps_value_1(1);
    // The toll card entry is already complete, so the false result below comes from the satellite
    // data.
    batch.mutable_gps_satellite_data(0)->add_satellites();
    EXPECT_FALSE(batch.IsInitialized());
}

TEST(SensorSchemaTest, ReadingMessageRules) {
    vesk::GearData gear;
    gear.set_gear(vesk::GEAR_NEUTRAL);
    EXPECT_EQ(hexOf(gear), "08 00");
    bool ok = true;
    // 0x32 is 50, not a declared gear. The flag starts as true so that the false seen afterwards
    // must come from the parse.
    vesk::GearData unknownGear = parsed<vesk::GearData>("08 32", &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(unknownGear.has_gear());
    // The declared numbers have gaps, so validity is membership in the enum and not a range check.
    EXPECT_TRUE(vesk::Gear_IsValid(102));
    EXPECT_FALSE(vesk::Gear_IsValid(11));
    EXPECT_FALSE(vesk::Gear_IsValid(99));

    // The input is the packed form: key 12, length 2, then values 1 and 2. The parser accepts
    // either form for a repeated number, whichever one the schema uses for writing.
    vesk::DeadReckoningData packed = parsed<vesk::DeadReckoningData>("12 02 01 02", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(hexOf(packed), "10 01 10 02");  // Written unpacked.

    vesk::DoorData doors = parsed<vesk::DoorData>("1A 02 01 00", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(hexOf(doors), "18 01 18 00");

    vesk::SpeedData speed = parsed<vesk::SpeedData>("18 07 08 32", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(hexOf(speed), "08 32 18 07");  // Field 3 is not defined; kept after field 1.

    vesk::LightData light;
    EXPECT_EQ(light.head_light_state(), vesk::HEAD_LIGHT_STATE_OFF);
    EXPECT_EQ(light.turn_indicator_state(), vesk::TURN_INDICATOR_NONE);
    EXPECT_EQ(hexOf(light), "");
    // The bad enum value lands in the unknown fields here too, but no required field is left
    // unset, so parsing succeeds and the bytes survive a round trip.
    vesk::LightData badState = parsed<vesk::LightData>("08 07", &ok);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(badState.has_head_light_state());
    EXPECT_EQ(hexOf(badState), "08 07");
    EXPECT_EQ(vesk::TurnIndicatorState_Name(static_cast<vesk::TurnIndicatorState>(4)), "");
    vesk::HeadLightState state = vesk::HEAD_LIGHT_STATE_OFF;
    EXPECT_TRUE(vesk::HeadLightState_Parse("HEAD_LIGHT_STATE_HIGH", &state));
    EXPECT_EQ(state, vesk::HEAD_LIGHT_STATE_HIGH);

    vesk::DiagnosticsData diagnostics;
    diagnostics.set_diagnostic_code("");
    EXPECT_EQ(hexOf(diagnostics), "0A 00");

    vesk::TollCardData toll;
    EXPECT_FALSE(toll.IsInitialized());
    toll.set_toll_card_flag(false);
    EXPECT_EQ(hexOf(toll), "08 00");

    EXPECT_TRUE(vesk::DrivingStatus_IsValid(16));
    EXPECT_FALSE(vesk::DrivingStatus_IsValid(3));
}

// ---------------------------------------------------------------------------
// Energy model (proto3 rules).

TEST(EnergyModelSchemaTest, ZeroScalarsAreNotWritten) {
    energy_model::VehicleEnergyModelData data;
    EXPECT_EQ(hexOf(data), "");
    // Merely calling the mutable accessor creates the sub-message, and sub-messages have presence
    // even in proto3, so an empty one is written as key and zero length.
    data.mutable_vehicle_info();
    EXPECT_EQ(hexOf(data), "0A 00");

    energy_model::IntWithUncertainty zero;
    zero.set_value(0);
    zero.set_uncertainty(0.0f);
    EXPECT_EQ(hexOf(zero), "");

    energy_model::IntWithUncertainty value;
    value.set_value(-1);
    value.set_uncertainty(0.5f);
    // 15 is field 2 with wire type 5, followed by 0.5f (0x3F000000) in little-endian order.
    EXPECT_EQ(hexOf(value), "08 FF FF FF FF FF FF FF FF FF 01 15 00 00 00 3F");

    energy_model::FloatWithUncertainty nan;
    nan.set_value(std::numeric_limits<float>::quiet_NaN());
    const std::string bytes = nan.SerializeAsString();
    // One key byte plus four float bytes. The size must hold before bytes[0] is read, and the NaN
    // is checked with isnan because it never compares equal to itself.
    ASSERT_EQ(bytes.size(), 5u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x0D);
    energy_model::FloatWithUncertainty parsedNan;
    ASSERT_TRUE(parsedNan.ParseFromString(bytes));
    EXPECT_TRUE(std::isnan(parsedNan.value()));

    // Power is zigzag encoded, which maps -1 to 1 and 1 to 2, so small negatives stay one byte
    // long.
    energy_model::LossAtPower loss;
    loss.set_power(-1);
    EXPECT_EQ(hexOf(loss), "08 01");

    // -0.0 compares equal to zero and is not written either: it is made 0.0 before it is
    // set (the 3.21 line of the message library would write 15 00 00 00 80).
    energy_model::IntWithUncertainty negativeZero;
    negativeZero.set_uncertainty(withoutNegativeZero(-0.0f));
    EXPECT_EQ(hexOf(negativeZero), "");
    // The sign bit is tested directly because -0.0f == 0.0f would let an unchanged negative zero
    // pass.
    EXPECT_FALSE(std::signbit(withoutNegativeZero(-0.0f)));
    EXPECT_EQ(withoutNegativeZero(-2.5f), -2.5f);
    EXPECT_TRUE(std::isnan(withoutNegativeZero(std::numeric_limits<float>::quiet_NaN())));
}

// Every float field of the energy model, -0.0 in each: nothing of them is written, and no
// sub-message that was absent appears.
TEST(EnergyModelSchemaTest, NegativeZerosAreNormalisedEverywhere) {
    const float z = -0.0f;
    energy_model::VehicleEnergyModelData data;
    energy_model::VehicleInfo* info = data.mutable_vehicle_info();
    info->set_value_6(z);
    info->set_value_7(z);
    info->mutable_mass_kilograms()->set_uncertainty(z);
    info->mutable_battery_level_wh()->set_uncertainty(z);
    info->mutable_battery_capacity_wh()->set_uncertainty(z);
    for (energy_model::FloatWithUncertainty* f :
         {data.mutable_road_load()->mutable_constant(), data.mutable_road_load()->mutable_linear(),
          data.mutable_road_load()->mutable_quadratic()}) {
        f->set_value(z);
        f->set_uncertainty(z);
    }
    energy_model::LossSeriesAtSpeed* series =
        data.mutable_drivetrain_losses()->add_loss_series_at_speed();
    series->set_speed(z);
    series->add_loss_at_power()->mutable_loss_watts()->set_uncertainty(z);
    data.mutable_battery_losses()->add_loss_at_power()->mutable_loss_watts()->set_uncertainty(z);
    data.add_drain_at_time()->mutable_drain_watts()->set_uncertainty(z);
    energy_model::DrainAtTemperature* drain = data.add_drain_at_temperature();
    drain->set_temperature(z);
    drain->mutable_hvac_drain_watts()->set_uncertainty(z);
    drain->mutable_battery_conditioning_drain_watts()->set_uncertainty(z);
    drain->mutable_total_drain_watts()->set_uncertainty(z);
    data.mutable_current_charging_time()->mutable_time_remaining_secs()->set_uncertainty(z);

    normaliseNegativeZeros(&data);
    // Only the sub-messages created above remain, as nested lengths. In 1A 06 3A 04 12 02 12 00,
    // the drivetrain losses hold one series, holding one loss entry, holding an empty loss_watts.
    // A float still written would add five bytes and lengthen its parents.
    EXPECT_EQ(hexOf(data),
              "0A 06 12 00 1A 00 22 00 12 06 0A 00 12 00 1A 00 1A 06 3A 04 12 02 12 00 "
              "2A 04 22 02 12 00 32 02 1A 00 3A 06 12 00 1A 00 22 00 4A 02 12 00");

    // Reaching a child through its mutable accessor would create it and add bytes such as 0A 00,
    // so the normaliser has to skip absent ones.
    energy_model::VehicleEnergyModelData empty;
    normaliseNegativeZeros(&empty);
    EXPECT_EQ(hexOf(empty), "");
}

TEST(EnergyModelSchemaTest, ExplicitPresenceFields) {
    energy_model::VehicleInfo info;
    EXPECT_FALSE(info.has_value_8());
    // These three fields track presence, so a zero or false that was set is written, and only
    // clearing removes it.
    info.set_value_8(0);
    EXPECT_TRUE(info.has_value_8());
    EXPECT_EQ(hexOf(info), "40 00");
    info.set_value_9(0);
    info.set_flag_10(false);
    EXPECT_EQ(hexOf(info), "40 00 48 00 50 00");
    info.clear_value_8();
    info.clear_value_9();
    info.clear_flag_10();
    EXPECT_EQ(hexOf(info), "");

    // Presence travels with a merge; zero scalars without presence do not.
    energy_model::VehicleInfo source;
    source.set_flag_10(false);
    source.set_value_6(0.0f);
    energy_model::VehicleInfo target;
    target.set_value_6(2.5f);
    target.MergeFrom(source);
    EXPECT_TRUE(target.has_flag_10());
    EXPECT_EQ(target.value_6(), 2.5f);
}

TEST(EnergyModelSchemaTest, OpenEnumAndUnknownFields) {
    energy_model::VehicleInfo info;
    // Proto3 enums are open: an undeclared 7 is stored in the field itself, unlike the proto2 head
    // light state, which reports the field as absent.
    info.set_hvac_status(static_cast<energy_model::VehicleInfo_HvacStatus>(7));
    EXPECT_EQ(hexOf(info), "28 07");
    bool ok = false;
    energy_model::VehicleInfo back = parsed<energy_model::VehicleInfo>("28 07", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(static_cast<int>(back.hvac_status()), 7);
    EXPECT_FALSE(energy_model::VehicleInfo_HvacStatus_IsValid(7));
    EXPECT_EQ(energy_model::VehicleInfo_HvacStatus_Name(
                      static_cast<energy_model::VehicleInfo_HvacStatus>(7)),
              "");
    EXPECT_EQ(energy_model::VehicleInfo::ON_HVAC_STATUS, 2);

    // Field 1 of VehicleInfo is not used: it is kept and written after the known fields.
    energy_model::VehicleInfo unknown = parsed<energy_model::VehicleInfo>("08 05 28 01", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(hexOf(unknown), "28 01 08 05");

    energy_model::FloatWithUncertainty target;
    target.set_value(2.5f);
    energy_model::FloatWithUncertainty zero;
    target.MergeFrom(zero);
    EXPECT_EQ(target.value(), 2.5f);

    EXPECT_EQ(energy_model::ChargingCurves_ChargingCurveAtPower_TimeToFullBattery().GetTypeName(),
              "energy_model.ChargingCurves.ChargingCurveAtPower.TimeToFullBattery");
}

TEST(EnergyModelSchemaTest, TopMessageFieldOrder) {
    energy_model::VehicleEnergyModelData data;
    // Fields are set roughly from last to first to show that call order does not affect the
    // output. Battery loss power 1 appears as 02 through zigzag, while charging curve power 3
    // stays 03 as a plain varint.
    data.mutable_current_charging_time()->set_value_1(1);
    data.add_drain_at_temperature()->set_temperature(1.0f);
    data.add_drain_at_time()->set_time(2);
    data.mutable_charging_curves()->add_charging_curve_at_power()->set_power(3);
    data.mutable_battery_losses()->add_loss_at_power()->set_power(1);
    data.mutable_road_load();
    EXPECT_EQ(hexOf(data),
              "12 00 2A 04 22 02 08 02 32 02 08 02 3A 05 0D 00 00 80 3F 42 04 0A 02 08 03 "
              "4A 02 08 01");
}

}  // namespace

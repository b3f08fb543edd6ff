/*
 * Rewrites negative zeros in an energy model message as plain zeros, in place. One public function
 * walks the message by hand and hands what it reaches to small overloads, which step down from a
 * loss entry to a value with uncertainty to a single float. Sub-messages are entered only after a
 * has_ check, because a mutable_ accessor would create an absent one and change what is
 * serialised. The walk covers just the fields it names, so a float added to the schema needs its
 * own line here.
 */
#include "EnergyModelFloats.h"

#include <cmath>

namespace {

using namespace energy_model;

// The setter runs only for -0.0, so nothing else about the field changes.
template <typename Message, typename Get, typename Set>
void normalise(Message* message, Get get, Set set) {
    const float value = (message->*get)();
    // The comparison holds for both zeros, so signbit tells them apart: -0.0 passes both tests and
    // becomes 0.0, while 0.0 fails the second and -1.5 or NaN the first.
    if (value == 0.0f && std::signbit(value)) (message->*set)(0.0f);
}

void normalise(IntWithUncertainty* value) {
    normalise(value, &IntWithUncertainty::uncertainty, &IntWithUncertainty::set_uncertainty);
}

void normalise(FloatWithUncertainty* value) {
    normalise(value, &FloatWithUncertainty::value, &FloatWithUncertainty::set_value);
    normalise(value, &FloatWithUncertainty::uncertainty, &FloatWithUncertainty::set_uncertainty);
}

void normalise(LossAtPower* loss) {
    if (loss->has_loss_watts()) normalise(loss->mutable_loss_watts());
}

}  // namespace

void normaliseNegativeZeros(VehicleEnergyModelData* data) {
    if (data->has_vehicle_info()) {
        VehicleInfo* info = data->mutable_vehicle_info();
        if (info->has_mass_kilograms()) normalise(info->mutable_mass_kilograms());
        if (info->has_battery_level_wh()) normalise(info->mutable_battery_level_wh());
        if (info->has_battery_capacity_wh()) normalise(info->mutable_battery_capacity_wh());
        // No presence test is needed here: an unset field reads as its default, and unless that is
        // -0.0 the setter isn't called and the field stays unset.
        normalise(info, &VehicleInfo::value_6, &VehicleInfo::set_value_6);
        normalise(info, &VehicleInfo::value_7, &VehicleInfo::set_value_7);
    }
    if (data->has_road_load()) {
        RoadLoadForce* road = data->mutable_road_load();
        if (road->has_constant()) normalise(road->mutable_constant());
        if (road->has_linear()) normalise(road->mutable_linear());
        if (road->has_quadratic()) normalise(road->mutable_quadratic());
    }
    if (data->has_drivetrain_losses()) {
        // The loops take references, since a copied entry would be changed and then thrown away.
        for (LossSeriesAtSpeed& series :
             *data->mutable_drivetrain_losses()->mutable_loss_series_at_speed()) {
            normalise(&series, &LossSeriesAtSpeed::speed, &LossSeriesAtSpeed::set_speed);
            for (LossAtPower& loss : *series.mutable_loss_at_power()) normalise(&loss);
        }
    }
    if (data->has_battery_losses()) {
        for (LossAtPower& loss : *data->mutable_battery_losses()->mutable_loss_at_power()) {
            normalise(&loss);
        }
    }
    // Repeated fields need no has_ check: an empty list gives no iterations, and asking for its
    // mutable form adds no element.
    for (DrainAtTime& drain : *data->mutable_drain_at_time()) {
        if (drain.has_drain_watts()) normalise(drain.mutable_drain_watts());
    }
    for (DrainAtTemperature& drain : *data->mutable_drain_at_temperature()) {
        normalise(&drain, &DrainAtTemperature::temperature, &DrainAtTemperature::set_temperature);
        if (drain.has_hvac_drain_watts()) normalise(drain.mutable_hvac_drain_watts());
        if (drain.has_battery_conditioning_drain_watts()) {
            normalise(drain.mutable_battery_conditioning_drain_watts());
        }
        if (drain.has_total_drain_watts()) normalise(drain.mutable_total_drain_watts());
    }
    // The inner test goes through the const accessor, so neither level is created by asking.
    if (data->has_current_charging_time() &&
        data->current_charging_time().has_time_remaining_secs()) {
        normalise(data->mutable_current_charging_time()->mutable_time_remaining_secs());
    }
}

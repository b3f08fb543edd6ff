#pragma once

#include "energy_model.pb.h"

// A float field without presence is written only when it is not zero, and -0.0 compares
// equal to zero; message library versions differ on writing it, so it is made 0.0 before
// it is set, and every runtime puts the same bytes on the wire.
inline float withoutNegativeZero(float value) {
    return value == 0.0f ? 0.0f : value;
}

// Turns every -0.0 among the message's float fields into 0.0; creates no sub-message.
void normaliseNegativeZeros(energy_model::VehicleEnergyModelData* data);

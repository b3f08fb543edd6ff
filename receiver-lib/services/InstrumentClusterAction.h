#pragma once

#include <cstdint>

#include "instrument_cluster.pb.h"

// True when a host's `action` is a vesk::InstrumentClusterInput action, so it may reach the
// generated setter.
inline bool isInstrumentClusterAction(unsigned int action) {
    return action <= INT32_MAX &&
           vesk::InstrumentClusterInput_InstrumentClusterAction_IsValid(static_cast<int>(action));
}

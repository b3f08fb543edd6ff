#pragma once

#include "protos.pb.h"

// A host callback's status as a routing result. STATUS_FRAMING_ERROR is reserved for the link
// (it ends the connection), so a callback that returns it is reported as an internal error.
inline int callbackStatus(int status) {
    return status == vesk::STATUS_FRAMING_ERROR ? vesk::STATUS_INTERNAL_ERROR : status;
}

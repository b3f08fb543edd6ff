/*
 * Refuses each request without keeping any state or reading a clock.
 */
#pragma once

#include "RateThrottler.h"

// Grants no report.
class AlwaysThrottle : public RateThrottler {
public:
    bool acquireToken() override { return false; }
};

/*
 * Approves each request without keeping any state or reading a clock.
 */
#pragma once

#include "RateThrottler.h"

// Grants every report.
class NeverThrottle : public RateThrottler {
public:
    bool acquireToken() override { return true; }
};

#pragma once

#include <cstdint>
#include <memory>

// Decides, each time a report is about to go out, whether one more may go now.
// Not locked: the owner serialises calls.
class RateThrottler {
public:
    virtual ~RateThrottler() = default;

    // True when one more report may be sent now; uses up that permission.
    virtual bool acquireToken() = 0;

    // Rate 0: never throttles; -1: always throttles; otherwise a token bucket
    // allowing `rate` reports per second on average.
    static std::unique_ptr<RateThrottler> create(int64_t rate);
};

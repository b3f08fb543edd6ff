#pragma once

#include <string>

#include "TestPhone.h"

namespace testphone {

// A few lines describing how the session went, for people.
std::string formatPhoneSummary(const TestPhoneResult& result);

// Median and 99th percentile (nearest rank) of `values`; 0 when empty.
double percentile(std::vector<double> values, double fraction);

}  // namespace testphone

#pragma once

#include <gtest/gtest.h>

#include <string>

#include "SchemaCases.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

// One row of a schema test's table of received bytes: whether they parse, and what they
// serialise back to.
struct ParseCase {
    const char* name;
    const google::protobuf::MessageLite* prototype;
    const char* input;
    bool parses;
    const char* output;  // Re-serialised from a partial parse; null where that is not checked.
};

// The input parses into a new prototype as `parses` says; parsed partially, it serialises
// to `output`.
void expectParseCase(const ParseCase& c);

// Test names of a parameterised table: caseName of each row's `name`.
struct CaseNames {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return caseName(info.param.name);
    }
};

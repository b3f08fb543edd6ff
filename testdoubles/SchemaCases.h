#pragma once

#include <string>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

// Helpers of the message schema tests and their case tables.

// Hex (as toHex) of the message's bytes, required fields set or not.
std::string hexOf(const google::protobuf::MessageLite& message);

// A case's description as a test name: every character but a letter or digit becomes '_'.
std::string caseName(const char* text);

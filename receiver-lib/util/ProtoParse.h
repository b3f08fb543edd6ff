#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <google/protobuf/message_lite.h>

#include "IoBuffer.h"
#include "VeskLog.h"
#include "protos.pb.h"

// Helpers shared by every endpoint for received typed messages: the buffer window
// begins with the 2-byte type, the body follows it.

// Body bytes of a typed message (after the 2-byte type); empty when there is none.
inline const uint8_t* messageBody(const IoBuffer& message) {
    return message.size() > 2 ? message.begin() + 2 : nullptr;
}
inline size_t messageBodyLength(const IoBuffer& message) {
    return message.size() > 2 ? message.size() - 2 : 0;
}

// The longest body parsed into a message. Parsing can cost many times the bytes (a byte pair
// per empty repeated element), so a peer must not get there with a whole 16 MiB message.
constexpr size_t kMaxParsedBytes = 1024 * 1024;

// Parses `length` bytes (at most kMaxParsedBytes) into `out`; a message missing a required
// field fails. On failure logs "Failed to parse proto at %s:%d" with `file` and `line`, and
// nothing else, and returns false.
inline bool parseBytes(const void* data, size_t length, google::protobuf::MessageLite* out,
                       const char* file, int line) {
    if (length > kMaxParsedBytes) {
        VESK_LOG_REPEATABLE("Message body of %zu bytes is too long to parse at %s:%d", length, file,
                            line);
        return false;
    }
    // ParseFromArray would log a line of its own for missing required fields.
    const bool ok = out->ParsePartialFromArray(length > 0 ? data : "", static_cast<int>(length)) &&
                    out->IsInitialized();
    if (!ok) VESK_LOG_REPEATABLE("Failed to parse proto at %s:%d", file, line);
    return ok;
}

// Parses the body of a typed message into `out` (as parseBytes); a message shorter than its
// type fails.
// Use as: if (!parseBody(message, &msg, __FILE__, __LINE__)) return STATUS_UNEXPECTED_MESSAGE;
template <typename Msg>
bool parseBody(const IoBuffer& message, Msg* out, const char* file, int line) {
    static_assert(std::is_base_of<google::protobuf::MessageLite, Msg>::value,
                  "parseBody needs a generated message");
    if (message.size() < 2) {
        VESK_LOG_REPEATABLE("Failed to parse proto at %s:%d", file, line);
        return false;
    }
    return parseBytes(messageBody(message), messageBodyLength(message), out, file, line);
}

template <typename Msg>
bool parseBody(const std::shared_ptr<IoBuffer>& message, Msg* out, const char* file, int line) {
    if (!message) {
        VESK_LOG_REPEATABLE("Failed to parse proto at %s:%d", file, line);
        return false;
    }
    return parseBody(*message, out, file, line);
}

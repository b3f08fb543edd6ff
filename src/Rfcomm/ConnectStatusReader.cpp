/*
 * Decodes a connect-status payload in protobuf wire format without the generated classes.
 * readConnectStatus() walks the fields one by one, keeps the value of field 1, steps over the rest
 * and returns at the first malformed one. readVarint() moves the shared position `at` forward, and
 * `at` never passes `length`.
 */
#include "ConnectStatusReader.h"

namespace libmiravo {

namespace {

enum class VarintResult { kOk, kTruncated, kTooLong };

// Reads a varint of at most `maxBytes` bytes at `*at`, in unsigned 64 bits.
VarintResult readVarint(const uint8_t* data, size_t length, size_t* at, size_t maxBytes,
                        uint64_t* value) {
    // Each byte gives seven bits, lowest group first, and a clear top bit ends the number: ac 02
    // gives 0x2c + (2 << 7) = 300.
    uint64_t result = 0;
    for (size_t i = 0; i < maxBytes; ++i) {
        if (*at >= length) return VarintResult::kTruncated;
        uint8_t byte = data[(*at)++];
        // Keeps the shift at 63 or less; shifting a 64-bit value further is undefined.
        if (i < 10) result |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            *value = result;
            return VarintResult::kOk;
        }
    }
    return VarintResult::kTooLong;
}

// Works on a copy, so the status, field and wire type read so far go out with the error.
ConnectStatusResult fail(ConnectStatusResult result, ConnectStatusResult::Error error) {
    result.error = error;
    return result;
}

}  // namespace

ConnectStatusResult readConnectStatus(const uint8_t* data, size_t length) {
    ConnectStatusResult result;
    if (length == 0) return fail(result, ConnectStatusResult::kEmpty);
    size_t at = 0;
    while (at < length) {
        uint64_t tag = 0;
        VarintResult r = readVarint(data, length, &at, 5, &tag);
        if (r == VarintResult::kTruncated) return fail(result, ConnectStatusResult::kTruncated);
        if (r == VarintResult::kTooLong) return fail(result, ConnectStatusResult::kTagOverflow);
        const uint32_t tag32 = static_cast<uint32_t>(tag);  // Tags are 32-bit, like protobuf's.
        // Tag 08 is field 1 with wire type 0 (varint); tag 12 is field 2 with wire type 2
        // (length-delimited).
        const uint32_t field = tag32 >> 3;
        const uint32_t wireType = tag32 & 7;
        result.field = field;
        result.wireType = wireType;
        uint64_t value = 0;
        if (field == 1) {
            if (wireType != 0) return fail(result, ConnectStatusResult::kStatusWireType);
            r = readVarint(data, length, &at, 10, &value);
            if (r == VarintResult::kTruncated) return fail(result, ConnectStatusResult::kTruncated);
            if (r == VarintResult::kTooLong) {
                return fail(result, ConnectStatusResult::kStatusOverflow);
            }
            // Protobuf sends a negative int32 as ten bytes, sign-extended to 64 bits; the low half
            // alone restores it. A repeated field 1 overwrites the earlier one.
            result.status = static_cast<int32_t>(static_cast<uint32_t>(value));
        } else if (field == 2) {
            if (wireType != 2) return fail(result, ConnectStatusResult::kHintWireType);
            r = readVarint(data, length, &at, 5, &value);
            if (r == VarintResult::kTruncated) return fail(result, ConnectStatusResult::kTruncated);
            if (r == VarintResult::kTooLong) {
                return fail(result, ConnectStatusResult::kHintLengthOverflow);
            }
            // Measured against the bytes left: with length 5 and at 2, a hint of 4 fails because 3
            // remain. Passing also makes the size_t cast below lossless.
            if (value > length - at) return fail(result, ConnectStatusResult::kHintTooLong);
            at += static_cast<size_t>(value);
        } else if (wireType == 0) {
            r = readVarint(data, length, &at, 10, &value);
            if (r == VarintResult::kTruncated) return fail(result, ConnectStatusResult::kTruncated);
            if (r == VarintResult::kTooLong) return fail(result, ConnectStatusResult::kBadSkip);
        } else if (wireType == 2) {
            r = readVarint(data, length, &at, 5, &value);
            if (r == VarintResult::kTruncated) return fail(result, ConnectStatusResult::kTruncated);
            if (r == VarintResult::kTooLong || value > length - at) {
                return fail(result, ConnectStatusResult::kBadSkip);
            }
            at += static_cast<size_t>(value);
        } else {
            return fail(result, ConnectStatusResult::kUnknownWireType);
        }
    }
    // The loop leaves the last good field's numbers here, but they are meant to describe a
    // failure.
    result.field = 0;
    result.wireType = 0;
    return result;
}

}  // namespace libmiravo

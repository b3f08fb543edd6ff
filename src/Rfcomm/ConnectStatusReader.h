#pragma once

#include <cstddef>
#include <cstdint>

namespace libmiravo {

// Result of reading a WifiConnectStatus payload by hand, so that every 32-bit status value is
// taken, also one the generated enum would not store.
struct ConnectStatusResult {
    enum Error {
        kNone,                // Read to the end at a field boundary.
        kEmpty,               // No bytes.
        kTruncated,           // Ended inside a varint.
        kBadSkip,             // Another field's length is overlong or exceeds the payload.
        kStatusWireType,      // Field 1 not a varint; `wireType`.
        kStatusOverflow,      // Field 1 varint longer than ten bytes.
        kHintWireType,        // Field 2 not length-delimited; `wireType`.
        kHintLengthOverflow,  // Field 2 length varint longer than five bytes.
        kHintTooLong,         // Field 2 length exceeds the payload.
        kUnknownWireType,     // Another field with wire type 1 or 3 to 7; `field`, `wireType`.
        kTagOverflow,         // A tag varint longer than five bytes.
    };
    Error error = kNone;
    int32_t status = -1;    // Low 32 bits of the last field 1; -1 when absent.
    uint32_t field = 0;     // Field number of the failing field.
    uint32_t wireType = 0;  // Wire type of the failing field.
};

// Pure function of the payload bytes.
ConnectStatusResult readConnectStatus(const uint8_t* data, size_t length);

}  // namespace libmiravo

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

// The phone's own reading of the link's wire rules, kept apart from the head unit's
// frame layer so that each checks the other.
namespace testphone {

constexpr uint8_t kFragContinuation = 0;
constexpr uint8_t kFragFirst = 1;
constexpr uint8_t kFragLast = 2;
constexpr uint8_t kFragUnfragmented = 3;
constexpr uint8_t kFragMask = 0x03;
constexpr uint8_t kFlagControl = 0x04;
constexpr uint8_t kFlagEncrypted = 0x08;

constexpr size_t kMaxFragment = 16128;          // Plaintext bytes per frame.
constexpr uint32_t kMaxMessage = 1u << 24;      // Largest announced total.
constexpr size_t kMaxFrameLength = 0xFFFF;      // Largest length field.

// One frame as it travels: the payload is ciphertext when the frame is encrypted.
struct WireFrame {
    uint8_t channel = 0;
    uint8_t flags = 0;
    uint32_t totalLength = 0;  // Meaningful for FRAG_FIRST only.
    std::string payload;

    uint8_t kind() const { return flags & kFragMask; }
    bool encrypted() const { return (flags & kFlagEncrypted) != 0; }
    bool control() const { return (flags & kFlagControl) != 0; }
};

// Header (4 bytes, 8 for FRAG_FIRST) and payload appended to `out`. False, and nothing
// appended, when the payload does not fit the 16-bit length field.
bool encodeFrame(const WireFrame& frame, std::string* out);

// One piece of a message cut for the wire; totalLength is set on FRAG_FIRST only.
struct Fragment {
    uint8_t kind = kFragUnfragmented;
    uint32_t totalLength = 0;
    std::string bytes;
};

// Cuts a message into fragments of at most `maxFragment` bytes. An empty message gives
// no fragment.
std::vector<Fragment> splitMessage(const std::string& message, size_t maxFragment = kMaxFragment);

// 2-byte big-endian type, then the serialised message (partial serialisation: a message
// missing a required field is still written, on purpose or not).
std::string typedMessage(uint16_t type, const google::protobuf::MessageLite& message);
std::string typedMessage(uint16_t type, const std::string& body);

void appendU16(std::string* out, uint16_t value);
void appendU32(std::string* out, uint32_t value);
// Caller checks that offset + 2 (or + 4) bytes exist.
uint16_t readU16(const std::string& bytes, size_t offset);
uint32_t readU32(const std::string& bytes, size_t offset);

const char* fragKindName(uint8_t kind);

}  // namespace testphone

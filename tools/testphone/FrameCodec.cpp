/*
 * Builds the link's bytes from messages and reads its integers back. A message gets its type in
 * front through typedMessage, splitMessage cuts the result, and each piece can then travel as the
 * payload of a WireFrame that encodeFrame writes out. The integer helpers work by shifts, so the
 * order is big-endian on every host.
 */
#include "FrameCodec.h"

#include <google/protobuf/message_lite.h>

namespace testphone {

void appendU16(std::string* out, uint16_t value) {
    out->push_back(static_cast<char>(value >> 8));
    out->push_back(static_cast<char>(value & 0xFF));
}

void appendU32(std::string* out, uint32_t value) {
    appendU16(out, static_cast<uint16_t>(value >> 16));
    appendU16(out, static_cast<uint16_t>(value & 0xFFFF));
}

// The casts to uint8_t matter where char is signed: a byte 0xF4 would otherwise widen to a
// negative number and spoil the high byte. Bytes 01 F4 give 500.
uint16_t readU16(const std::string& bytes, size_t offset) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) << 8 |
                                 static_cast<uint8_t>(bytes[offset + 1]));
}

uint32_t readU32(const std::string& bytes, size_t offset) {
    return static_cast<uint32_t>(readU16(bytes, offset)) << 16 | readU16(bytes, offset + 2);
}

bool encodeFrame(const WireFrame& frame, std::string* out) {
    if (frame.payload.size() > kMaxFrameLength) return false;
    out->push_back(static_cast<char>(frame.channel));
    out->push_back(static_cast<char>(frame.flags));
    appendU16(out, static_cast<uint16_t>(frame.payload.size()));
    // The length field counts the payload alone, not these four bytes: a first frame with 16128
    // payload bytes carries length 0x3F00 and occupies 16136 bytes.
    if (frame.kind() == kFragFirst) appendU32(out, frame.totalLength);
    out->append(frame.payload);
    return true;
}

std::vector<Fragment> splitMessage(const std::string& message, size_t maxFragment) {
    std::vector<Fragment> fragments;
    if (message.empty() || maxFragment == 0) return fragments;
    if (message.size() <= maxFragment) {
        fragments.push_back(Fragment{kFragUnfragmented, 0, message});
        return fragments;
    }
    // At least two pieces follow, since the message is longer than one. With 40000 bytes and a
    // limit of 16128 they are first (16128, total 40000), continuation (16128) and last (7744). An
    // exact multiple ends in a full last piece, not an empty one.
    for (size_t offset = 0; offset < message.size(); offset += maxFragment) {
        Fragment fragment;
        fragment.bytes = message.substr(offset, maxFragment);
        if (offset == 0) {
            fragment.kind = kFragFirst;
            fragment.totalLength = static_cast<uint32_t>(message.size());
        } else if (offset + maxFragment >= message.size()) {
            fragment.kind = kFragLast;
        } else {
            fragment.kind = kFragContinuation;
        }
        fragments.push_back(std::move(fragment));
    }
    return fragments;
}

std::string typedMessage(uint16_t type, const std::string& body) {
    std::string out;
    out.reserve(body.size() + 2);
    appendU16(&out, type);
    out.append(body);
    return out;
}

std::string typedMessage(uint16_t type, const google::protobuf::MessageLite& message) {
    return typedMessage(type, message.SerializePartialAsString());
}

const char* fragKindName(uint8_t kind) {
    // The mask lets callers pass a whole flags byte: 0x0B gives "unfragmented".
    switch (kind & kFragMask) {
        case kFragContinuation: return "continuation";
        case kFragFirst: return "first";
        case kFragLast: return "last";
        default: return "unfragmented";
    }
}

}  // namespace testphone

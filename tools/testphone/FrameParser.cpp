/*
 * Recovers frames from bytes that arrive in pieces of any size. feed() appends and next() hands
 * out one frame per call, so the caller repeats next() until it says NeedMore. The first error is
 * final: later input is dropped.
 */
#include "FrameParser.h"

namespace testphone {

void FrameParser::feed(const void* data, size_t length) {
    if (!mFailure.empty() || length == 0) return;
    // Consumed bytes are erased only once they fill half the buffer, so no more bytes are moved
    // than were consumed: at offset 600 of 1000, 400 move.
    if (mOffset > 0 && mOffset * 2 >= mBuffer.size()) {
        mBuffer.erase(0, mOffset);
        mOffset = 0;
    }
    mBuffer.append(static_cast<const char*>(data), length);
}

FrameParser::Result FrameParser::next(WireFrame* frame, std::string* error) {
    if (!mFailure.empty()) {
        if (error != nullptr) *error = mFailure;
        return Result::Error;
    }
    const size_t available = mBuffer.size() - mOffset;
    if (available < 4) return Result::NeedMore;
    const uint8_t flags = static_cast<uint8_t>(mBuffer[mOffset + 1]);
    const size_t length = readU16(mBuffer, mOffset + 2);
    const bool first = (flags & kFragMask) == kFragFirst;
    const size_t header = first ? 8 : 4;
    // Judged from four bytes, without waiting for the payload. A first frame may have length 0.
    if (length == 0 && !first) {
        mFailure = "empty frame on channel " + std::to_string(static_cast<uint8_t>(mBuffer[mOffset]));
    } else if (flags & 0xF0) {
        mFailure = "reserved flag bits set: flags=" + std::to_string(flags);
    }
    if (mFailure.empty() && first && available >= 8) {
        const uint32_t total = readU32(mBuffer, mOffset + 4);
        if (total > kMaxMessage) mFailure = "announced total too big: " + std::to_string(total);
    }
    if (!mFailure.empty()) {
        if (error != nullptr) *error = mFailure;
        return Result::Error;
    }
    // Nothing is consumed here, so the next call reads the same header again.
    if (available < header + length) return Result::NeedMore;
    frame->channel = static_cast<uint8_t>(mBuffer[mOffset]);
    frame->flags = flags;
    frame->totalLength = first ? readU32(mBuffer, mOffset + 4) : 0;
    frame->payload.assign(mBuffer, mOffset + header, length);
    mOffset += header + length;
    return Result::Frame;
}

}  // namespace testphone

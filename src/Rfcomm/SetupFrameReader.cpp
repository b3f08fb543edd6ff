/*
 * Cuts a byte stream into whole frames inside one fixed buffer. Each commit either drops bytes of
 * an oversized frame or adds to the held ones, then examine() reports the complete frames and
 * moves the rest to the front. A partial frame therefore starts at mBuffer[0] between calls.
 */
#include "SetupFrameReader.h"

#include <algorithm>
#include <cstring>

namespace libmiravo {

namespace {

size_t be16(const uint8_t* p) {
    return (static_cast<size_t>(p[0]) << 8) | p[1];
}

}  // namespace

uint8_t* SetupFrameReader::writableData() {
    // While skipping, nothing in the buffer is worth keeping, so all of it is free for the next
    // read.
    return mSkipRemaining > 0 ? mBuffer : mBuffer + mHeld;
}

size_t SetupFrameReader::writableSize() const {
    // Stays above 0 because examine() leaves less than one frame held, and a frame kept for later
    // fits the buffer.
    return mSkipRemaining > 0 ? kBufferSize : kBufferSize - mHeld;
}

size_t SetupFrameReader::pendingFrameSize() const {
    return mHeld >= kHeaderSize ? be16(mBuffer) + kHeaderSize : 0;
}

SetupFrameReader::Wait SetupFrameReader::commit(size_t count, IVisitor& visitor) {
    count = std::min(count, writableSize());
    if (mSkipRemaining > 0) {
        // The bytes landed at the start of the buffer.
        size_t dropped = std::min(count, mSkipRemaining);
        // With 10 bytes left to skip and 25 arriving, 10 are dropped and the other 15 become the
        // start of the next frame.
        mSkipRemaining -= dropped;
        if (mSkipRemaining > 0) return Wait::kSkipping;
        mHeld = count - dropped;
        memmove(mBuffer, mBuffer + dropped, mHeld);
    } else {
        mHeld += count;
    }
    return examine(visitor);
}

SetupFrameReader::Wait SetupFrameReader::examine(IVisitor& visitor) {
    size_t at = 0;
    Wait wait = Wait::kFrame;
    while (at < mHeld) {
        size_t left = mHeld - at;
        if (left < kHeaderSize) {
            wait = Wait::kHeader;
            break;
        }
        size_t frame = be16(mBuffer + at) + kHeaderSize;
        uint16_t type = static_cast<uint16_t>(be16(mBuffer + at + 2));
        // True for payloads above 4092 bytes, as the 4 header bytes share the buffer.
        if (frame > kBufferSize) {
            visitor.onOversized(type, frame - kHeaderSize);
            size_t dropped = std::min(frame, left);
            at += dropped;
            if (dropped < frame) {
                // A 5004-byte frame with 1000 bytes present leaves 4004 to skip.
                mSkipRemaining = frame - dropped;
                mHeld = 0;
                return Wait::kSkipping;
            }
            continue;
        }
        if (left < frame) {
            wait = Wait::kPayload;
            break;
        }
        visitor.onFrame(type, mBuffer + at + kHeaderSize, frame - kHeaderSize);
        at += frame;
    }
    mHeld -= at;
    if (at > 0) memmove(mBuffer, mBuffer + at, mHeld);
    return wait;
}

SetupFrameReader::Wait SetupFrameReader::feed(const uint8_t* data, size_t length,
                                              IVisitor& visitor) {
    // The answer for a zero length, worked out from what is already held.
    Wait wait = mSkipRemaining > 0    ? Wait::kSkipping
                : mHeld == 0          ? Wait::kFrame
                : mHeld < kHeaderSize ? Wait::kHeader
                                      : Wait::kPayload;
    while (length > 0) {
        size_t n = std::min(length, writableSize());
        memcpy(writableData(), data, n);
        wait = commit(n, visitor);
        data += n;
        length -= n;
    }
    return wait;
}

}  // namespace libmiravo

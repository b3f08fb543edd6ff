#pragma once

#include <cstddef>
#include <string>

#include "FrameCodec.h"

namespace testphone {

// Cuts the head unit's byte stream into frames. Pure: bytes in, frames out. Stricter
// than the link needs on purpose: the head unit never writes an empty frame nor announces
// more than the largest message, so either is reported.
class FrameParser {
public:
    enum class Result { NeedMore, Frame, Error };

    void feed(const void* data, size_t length);
    // Next complete frame; after an Error every later call reports Error again.
    Result next(WireFrame* frame, std::string* error);
    // Bytes received but not yet handed out as frames.
    size_t buffered() const { return mBuffer.size() - mOffset; }

private:
    std::string mBuffer;   // Received bytes; those before mOffset are consumed.
    size_t mOffset = 0;    // First byte not yet consumed.
    std::string mFailure;  // Set on the first error; empty while the stream is sound.
};

}  // namespace testphone

#pragma once

#include <cstddef>
#include <cstdint>

namespace libmiravo {

// Splits the wireless-setup stream into frames: a 2-byte big-endian payload length, a 2-byte
// big-endian type, the payload. Bytes may arrive in any chunking. Performs no I/O: the caller
// reads into writableData() and hands the count to commit().
class SetupFrameReader {
public:
    static constexpr size_t kBufferSize = 4096;  // Largest frame held, header included.
    static constexpr size_t kHeaderSize = 4;

    // Receives what commit() finds, in stream order.
    class IVisitor {
    public:
        // One whole frame; `payload` is valid during the call only.
        virtual void onFrame(uint16_t type, const uint8_t* payload, size_t length) = 0;
        // A frame longer than the buffer; its bytes are skipped without another event.
        virtual void onOversized(uint16_t type, size_t payloadLength) = 0;

    protected:
        ~IVisitor() = default;
    };

    // What the reader waits for after a commit.
    enum class Wait {
        kFrame,     // Nothing held: the next frame.
        kHeader,    // Part of a header held.
        kPayload,   // A header held, its payload incomplete.
        kSkipping,  // Inside an oversized frame.
    };

    SetupFrameReader() = default;
    SetupFrameReader(const SetupFrameReader&) = delete;
    SetupFrameReader& operator=(const SetupFrameReader&) = delete;

    // Where the next bytes go, and how many fit (never 0).
    uint8_t* writableData();
    size_t writableSize() const;
    // Takes `count` (at most writableSize()) bytes written at writableData(); reports every frame
    // they complete. Visitor calls may not re-enter the reader.
    Wait commit(size_t count, IVisitor& visitor);
    // Copies `length` bytes in, in as many commits as needed; the last commit's result.
    Wait feed(const uint8_t* data, size_t length, IVisitor& visitor);

    size_t held() const { return mSkipRemaining > 0 ? 0 : mHeld; }
    // Header plus payload of the frame being waited for (with Wait::kPayload).
    size_t pendingFrameSize() const;

private:
    Wait examine(IVisitor& visitor);

    uint8_t mBuffer[kBufferSize];  // Held bytes from the start.
    size_t mHeld = 0;              // Bytes held (unused while skipping).
    size_t mSkipRemaining = 0;     // Bytes of an oversized frame still to drop.
};

}  // namespace libmiravo

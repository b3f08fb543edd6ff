#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "IoBuffer.h"

namespace fuzz {

// Drops every log line, the message library's included (the fuzzers would drown in them).
void silenceLogs();

// Aborts with `what` on stderr; used for broken invariants, so libFuzzer keeps the input.
[[noreturn]] void fail(const char* what);
inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Reads every byte it is handed, so ASan sees a window that lies about its buffer.
inline void touch(const uint8_t* data, size_t length) {
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += data[i];
    (void)sum;
}

// Reads a fuzz input front to back; past the end every read yields zeros.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool empty() const { return mPos >= mSize; }
    size_t remaining() const { return mSize - mPos; }
    uint8_t byte();
    uint16_t u16();  // Big-endian.
    // Up to `n` bytes (fewer at the end of the input); `*got` is how many.
    const uint8_t* take(size_t n, size_t* got);

private:
    const uint8_t* const mData;  // Unowned input.
    const size_t mSize;          // Input length.
    size_t mPos = 0;             // Next unread byte.
};

// A buffer of exactly `offset + length` bytes whose window is the last `length`, so that
// ASan sees any read outside the bytes given. The bytes before the window are 0xEE.
std::shared_ptr<IoBuffer> bufferOf(const uint8_t* data, size_t length, size_t offset = 0);

std::string bytesOf(const IoBuffer& buffer);

}  // namespace fuzz

#pragma once

#include <cstdint>
#include <memory>

// Owned byte array with a [start, end) window. Shared through std::shared_ptr;
// never copied.
class IoBuffer {
public:
    IoBuffer() = default;
    explicit IoBuffer(unsigned int size);
    ~IoBuffer();

    IoBuffer(const IoBuffer&) = delete;
    IoBuffer& operator=(const IoBuffer&) = delete;

    // A shared buffer of `size` bytes whose array lives in the same allocation as the
    // buffer and its shared owner: one heap allocation instead of two.
    static std::shared_ptr<IoBuffer> shared(unsigned int size);

    // New array of exactly `size` bytes, window over all of it.
    void reset(unsigned int size);

    uint8_t* begin() const { return data + start; }
    unsigned int size() const { return end - start; }

    uint8_t* data = nullptr;     // Owned, allocated with new[] (or inline, see shared).
    uint32_t capacity = 0;       // Bytes in data.
    uint32_t start = 0;          // First valid byte.
    uint32_t end = 0;            // One past the last valid byte.

protected:
    bool mInline = false;  // data is inside this buffer's own allocation.
};

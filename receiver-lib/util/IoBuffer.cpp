#include "IoBuffer.h"

#include <cstddef>
#include <new>

namespace {

// Allocates what it is asked for and `tail` bytes more behind it, and tells where they are.
template <class T>
struct TailAllocator {
    using value_type = T;

    TailAllocator(size_t tailBytes, uint8_t** tailAt) : tail(tailBytes), at(tailAt) {}
    template <class U>
    TailAllocator(const TailAllocator<U>& other) : tail(other.tail), at(other.at) {}

    T* allocate(size_t n) {
        const size_t align = alignof(std::max_align_t);
        const size_t head = (n * sizeof(T) + align - 1) / align * align;
        uint8_t* block = static_cast<uint8_t*>(::operator new(head + tail));
        *at = block + head;
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* p, size_t /*n*/) { ::operator delete(p); }

    template <class U>
    bool operator==(const TailAllocator<U>& other) const {
        return tail == other.tail;
    }
    template <class U>
    bool operator!=(const TailAllocator<U>& other) const {
        return !(*this == other);
    }

    size_t tail;   // Extra bytes.
    uint8_t** at;  // Receives their address; read only while allocate_shared runs.
};

// An IoBuffer over the bytes its allocator put behind it.
class InlineIoBuffer : public IoBuffer {
public:
    InlineIoBuffer(uint8_t* const* tailAt, unsigned int size) {
        data = *tailAt;  // Allocated before the buffer is constructed.
        capacity = size;
        end = size;
        mInline = true;
    }
};

}  // namespace

IoBuffer::IoBuffer(unsigned int size)
    : data(new uint8_t[size]), capacity(size), start(0), end(size) {}

IoBuffer::~IoBuffer() {
    if (!mInline) delete[] data;
}

std::shared_ptr<IoBuffer> IoBuffer::shared(unsigned int size) {
    uint8_t* tailAt = nullptr;
    return std::allocate_shared<InlineIoBuffer>(TailAllocator<InlineIoBuffer>(size, &tailAt),
                                                &tailAt, size);
}

void IoBuffer::reset(unsigned int size) {
    uint8_t* fresh = new uint8_t[size];
    if (!mInline) delete[] data;
    mInline = false;
    data = fresh;
    capacity = size;
    start = 0;
    end = size;
}

/*
 * Counts heap allocations by replacing the global operator new and delete and by handing OpenSSL
 * its own malloc, realloc and free hooks. Both ways end in the C allocator and add to atomic
 * counters that only grow, so the cost of a piece of work is the difference between two calls of
 * allocationCount(). Frees are not counted.
 */
#include "AllocCounter.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> gOperatorNew{0};       // Global operator new calls.
std::atomic<uint64_t> gOperatorNewBytes{0};  // Bytes they asked for.
std::atomic<uint64_t> gOpenssl{0};      // OpenSSL malloc/realloc calls.

void* countedMalloc(size_t size, const char*, int) {
    gOpenssl.fetch_add(1, std::memory_order_relaxed);
    return malloc(size);
}

void* countedRealloc(void* p, size_t size, const char*, int) {
    gOpenssl.fetch_add(1, std::memory_order_relaxed);
    return realloc(p, size);
}

void countedFree(void* p, const char*, int) { free(p); }

// Before main, while OpenSSL has not allocated yet.
const bool gOpensslCounted =
    CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

void count(size_t size) {
    gOperatorNew.fetch_add(1, std::memory_order_relaxed);
    gOperatorNewBytes.fetch_add(size, std::memory_order_relaxed);
}

void* allocate(size_t size) {
    count(size);
    // malloc(0) may return null, which would read as out of memory here, so an empty request takes
    // one byte while the byte counter adds 0.
    void* p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    count(size);
    return malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    count(size);
    return malloc(size == 0 ? 1 : size);
}
// The forms of new above take their blocks from malloc, so free matches them.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace bench {

AllocationCount allocationCount() {
    AllocationCount result;
    // Three separate loads: while other threads allocate, the values need not belong to one
    // instant.
    result.operatorNew = gOperatorNew.load(std::memory_order_relaxed);
    result.operatorNewBytes = gOperatorNewBytes.load(std::memory_order_relaxed);
    result.openssl = gOpenssl.load(std::memory_order_relaxed);
    return result;
}

bool countsOpensslAllocations() { return gOpensslCounted; }

}  // namespace bench

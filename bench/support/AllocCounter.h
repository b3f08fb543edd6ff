#pragma once

#include <cstdint>

namespace bench {

// Heap allocations made so far in this process: through the global operator new (the
// project's code, the standard library, the message library) and through OpenSSL's own
// allocator. Linking this file replaces the global operator new and delete.
struct AllocationCount {
    uint64_t operatorNew = 0;       // Global operator new / new[] calls.
    uint64_t operatorNewBytes = 0;  // Bytes they asked for.
    uint64_t openssl = 0;           // OpenSSL malloc and realloc calls; 0 when not counted.
};
AllocationCount allocationCount();

// Whether OpenSSL's allocations are counted (OpenSSL refuses once it has allocated).
bool countsOpensslAllocations();

}  // namespace bench

#include "ISslWrapper.h"

#include <climits>
#include <cstdint>

#include "VeskLog.h"

int ISslWrapper::decryptInPlace(void* data, unsigned int length) {
    if (length > static_cast<unsigned int>(INT_MAX) || !decryptionPipelineEnqueue(data, length)) {
        return kDecryptRefused;
    }
    uint8_t* const out = static_cast<uint8_t*>(data);
    unsigned int produced = 0;
    for (;;) {
        const unsigned int room = length - produced;
        if (room == 0) return kDecryptTooLong;
        const int n = decryptionPipelineDequeue(out + produced, room);
        if (n < 0) return kDecryptFailed;
        if (n == 0) return static_cast<int>(produced);
        if (static_cast<unsigned int>(n) > room) {
            // The TLS library never returns more than asked; refuse rather than overrun.
            veskLog("Decrypted chunk of %d bytes exceeds the %u bytes asked for", n, room);
            return kDecryptOverran;
        }
        produced += static_cast<unsigned int>(n);
    }
}

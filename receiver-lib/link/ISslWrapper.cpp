/*
 * Supplies the default frame decryption, which enqueues the ciphertext once and then dequeues
 * plaintext until a call returns 0.
 */
#include "ISslWrapper.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "VeskLog.h"

int ISslWrapper::decryptFrame(void* data, unsigned int length, void* out, unsigned int room) {
    if (length > static_cast<unsigned int>(INT_MAX) || !decryptionPipelineEnqueue(data, length)) {
        return kDecryptRefused;
    }
    uint8_t* const plain = static_cast<uint8_t*>(out);
    // Capped so that the plaintext length still fits the int returned.
    const unsigned int size = std::min(room, static_cast<unsigned int>(INT_MAX));
    unsigned int produced = 0;
    for (;;) {
        const unsigned int left = size - produced;
        // Only a dequeue of 0 means success, so `room` must exceed the plaintext: 100 bytes into a
        // room of 100 end here.
        if (left == 0) return kDecryptTooLong;
        const int n = decryptionPipelineDequeue(plain + produced, left);
        if (n < 0) return kDecryptFailed;
        if (n == 0) return static_cast<int>(produced);
        if (static_cast<unsigned int>(n) > left) {
            // The TLS library never returns more than asked; refuse rather than overrun.
            veskLog("Decrypted chunk of %d bytes exceeds the %u bytes asked for", n, left);
            return kDecryptOverran;
        }
        produced += static_cast<unsigned int>(n);
    }
}

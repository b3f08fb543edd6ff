#pragma once

#include <ctime>
#include <string>

#include "IoBuffer.h"

// TLS over two memory buffers, head unit in client role.
class ISslWrapper {
public:
    virtual ~ISslWrapper() = default;

    virtual bool init(const std::string& rootCert, const std::string& clientCert,
                      const std::string& privateKey) = 0;
    virtual void shutdown() = 0;
    // 1 done; negative waiting (out filled when there is output) or failed; 0 failed.
    virtual int handshake(const void* data, unsigned int length, IoBuffer* out) = 0;
    // 0, -3, -23 or -24.
    virtual int verifyPeer() = 0;
    virtual int encryptionPipelineEnqueue(void* data, unsigned int length) = 0;
    virtual int encryptionPipelineDequeue(void* out, unsigned int length) = 0;
    virtual bool decryptionPipelineEnqueue(void* data, unsigned int length) = 0;
    virtual int decryptionPipelineDequeue(void* out, unsigned int length) = 0;
    virtual void setVerificationTime(time_t t) = 0;
    virtual int getProtocolVersion() const = 0;

    // Why decryptFrame failed.
    enum DecryptFailure : int {
        kDecryptRefused = -1,  // The ciphertext was not taken.
        kDecryptFailed = -2,   // TLS failure (logged).
        kDecryptTooLong = -3,  // More plaintext than `room`.
        kDecryptOverran = -4,  // A dequeue reported more bytes than asked for (logged).
    };
    // Decrypts the `length` ciphertext bytes at `data` (any number of whole or partial
    // records) into the `room` bytes at `out`, which may be `data` itself (plaintext is
    // never longer than its ciphertext). The plaintext length, or a DecryptFailure. The
    // default runs the two pipeline calls.
    virtual int decryptFrame(void* data, unsigned int length, void* out, unsigned int room);
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ISslWrapper.h"

namespace fuzz {

// TLS stand-in whose records the fuzzer can write. Ciphertext is a run of records: a
// 2-byte big-endian length L, then L plaintext bytes XOR kKey. L = kCorruptLength is a
// record that fails to decrypt; L = 0 carries no data (like a post-handshake message).
// A record may span several enqueued pieces. The handshake is steered by the first two
// bytes of each input (see handshake).
class FuzzTlsWrapper : public ISslWrapper {
public:
    static constexpr uint8_t kKey = 0xA5;
    static constexpr uint16_t kCorruptLength = 0xFFFF;
    static constexpr size_t kMaxBuffered = 1u << 20;  // Undecrypted ciphertext kept at most.

    // One record holding `plaintext` (at most 0xFFFE bytes).
    static std::string seal(const std::string& plaintext);

    bool init(const std::string&, const std::string&, const std::string&) override { return true; }
    void shutdown() override {}
    // No input: -1 with a first flight. Otherwise, by input[0] % 5: 0 done, verifyPeer
    // then gives status input[1] % 4 as 0, -3, -23 or -24; 1 done with a last flight;
    // 2 waiting with output; 3 waiting without output (a failure); 4 the values 0 or 2.
    int handshake(const void* data, unsigned int length, IoBuffer* out) override;
    int verifyPeer() override { return mVerifyStatus; }
    int encryptionPipelineEnqueue(void* data, unsigned int length) override;
    int encryptionPipelineDequeue(void* out, unsigned int length) override;
    bool decryptionPipelineEnqueue(void* data, unsigned int length) override;
    int decryptionPipelineDequeue(void* out, unsigned int length) override;
    void setVerificationTime(time_t) override {}
    int getProtocolVersion() const override { return 0x0304; }

    // Plaintext the decryption pipeline can hand out now, and whether a corrupt record
    // stops it after that.
    void peekPlaintext(std::string* plaintext, bool* corrupt) const;
    size_t pendingCiphertext() const { return mOut.size(); }

    bool refuseDecryptEnqueue = false;  // decryptionPipelineEnqueue fails.
    bool failEncryptEnqueue = false;    // encryptionPipelineEnqueue fails.

private:
    int mVerifyStatus = 0;   // What verifyPeer returns.
    std::string mOut;        // Ciphertext waiting to be dequeued.
    std::string mIn;         // Received ciphertext not yet decrypted.
    std::string mPlain;      // Plaintext of the current record not yet handed out.
};

}  // namespace fuzz

#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "ISslWrapper.h"

// TLS stand-in without cryptography. What it encrypts comes out in one of two record forms:
//   plain   the plaintext as it is; decryption hands out the bytes as they came;
//   framed  one record per enqueued piece: a 2-byte big-endian length L, the L plaintext
//           bytes XOR `key`, then `padding` filler bytes. Decryption hands out the plaintext
//           of whole records (a record with L = 0 yields nothing, like a TLS post-handshake
//           message; L = kCorruptLength is a record that fails to decrypt).
// The handshake answers -1 without output and verifyPeer 0; derive to script them.
// Thread-safe (writer and reader threads); copyable, so a fuzzer can preview a decryption.
class PassThroughTlsWrapper : public ISslWrapper {
public:
    struct RecordForm {
        bool framed;           // Length-framed XOR records; else the bytes as they are.
        uint8_t key;           // XORed into each plaintext byte of a framed record.
        unsigned int padding;  // Filler bytes behind each framed record.
    };
    static constexpr RecordForm kPlain{false, 0, 0};
    static constexpr RecordForm kXorRecords{true, 0x5A, 27};     // L + 29 bytes a record.
    static constexpr RecordForm kBareXorRecords{true, 0xA5, 0};  // L + 2 bytes a record.
    static constexpr uint16_t kCorruptLength = 0xFFFF;
    static constexpr size_t kMaxBuffered = 1u << 20;  // Undecrypted ciphertext kept at most.

    explicit PassThroughTlsWrapper(RecordForm form = kPlain) : mForm(form) {}
    PassThroughTlsWrapper(const PassThroughTlsWrapper& other);
    PassThroughTlsWrapper& operator=(const PassThroughTlsWrapper&) = delete;

    // One record of `form` for `plaintext` (at most 0xFFFE bytes when framed).
    static std::string seal(RecordForm form, const std::string& plaintext);
    // Plaintext of a run of complete records; empty on malformed input.
    static std::string open(RecordForm form, const std::string& ciphertext);

    bool init(const std::string&, const std::string&, const std::string&) override { return true; }
    void shutdown() override {}
    int handshake(const void*, unsigned int, IoBuffer*) override { return -1; }
    int verifyPeer() override { return 0; }
    int encryptionPipelineEnqueue(void* data, unsigned int length) override;
    int encryptionPipelineDequeue(void* out, unsigned int length) override;
    bool decryptionPipelineEnqueue(void* data, unsigned int length) override;
    int decryptionPipelineDequeue(void* out, unsigned int length) override;
    void setVerificationTime(time_t) override {}
    int getProtocolVersion() const override { return 0x0304; }

    // Plaintext the decryption pipeline can hand out now, and whether a corrupt record
    // stops it after that.
    void peekPlaintext(std::string* plaintext, bool* corrupt) const;
    size_t pendingCiphertext() const;
    int encryptCalls() const;

    // Knobs (set before use).
    int encryptedSizeOverride = -1;     // >= 0: enqueue produces exactly this many bytes.
    bool failEncryptEnqueue = false;    // Encryption enqueue returns -1.
    bool failEncryptDequeue = false;    // Encryption dequeue returns -1.
    bool refuseDecryptEnqueue = false;  // Decryption enqueue returns false.
    bool failDecryptDequeue = false;    // Decryption dequeue returns -1.
    bool overreportDecrypt = false;     // Decryption dequeue claims one byte more than asked.

private:
    // Length of the framed record at `at` of `bytes`, or -1 when it is not complete yet.
    long recordAt(const std::string& bytes, size_t at) const;

    const RecordForm mForm;    // Form of every record.
    mutable std::mutex mLock;  // Guards the buffers below.
    std::string mOut;          // Ciphertext waiting to be dequeued.
    std::string mIn;           // Received ciphertext not yet decrypted.
    std::string mPlain;        // Plaintext of the current record not yet handed out.
    int mEncryptCalls = 0;     // Encryption enqueues so far.
};

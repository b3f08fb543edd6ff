#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ISslWrapper.h"
#include "MessageRouter.h"

// Stand-in TLS wrapper. A "record" is a 2-byte big-endian plaintext length L,
// the L plaintext bytes XOR 0x5A, then kOverhead bytes of padding, so a record
// is L + 29 bytes. Enqueued plaintext becomes one record; decryption hands out
// the plaintext of complete records (a record with L = 0 yields nothing, like a
// TLS post-handshake message).
class XorSslWrapper : public ISslWrapper {
public:
    static constexpr unsigned int kOverhead = 27;
    static constexpr uint8_t kKey = 0x5A;

    // One record for `plaintext`.
    static std::string seal(const std::string& plaintext);
    // Plaintext of a sequence of complete records; empty on malformed input.
    static std::string open(const std::string& ciphertext);

    bool init(const std::string&, const std::string&, const std::string&) override { return true; }
    void shutdown() override {}
    int handshake(const void*, unsigned int, IoBuffer*) override { return 1; }
    int verifyPeer() override { return 0; }
    int encryptionPipelineEnqueue(void* data, unsigned int length) override;
    int encryptionPipelineDequeue(void* out, unsigned int length) override;
    bool decryptionPipelineEnqueue(void* data, unsigned int length) override;
    int decryptionPipelineDequeue(void* out, unsigned int length) override;
    void setVerificationTime(time_t) override {}
    int getProtocolVersion() const override { return 0x0304; }

    // Knobs (set before use).
    int encryptedSizeOverride = -1;   // >= 0: enqueue produces exactly this many bytes.
    bool failEncryptEnqueue = false;  // Enqueue returns -1.
    bool failEncryptDequeue = false;  // Dequeue returns -1.
    bool refuseDecryptEnqueue = false;
    bool failDecryptDequeue = false;
    bool overreportDecrypt = false;   // Dequeue claims one byte more than asked.

    size_t pendingCiphertext();
    int encryptCalls();

private:
    std::mutex mLock;          // Guards the buffers below (writer and reader threads).
    std::string mOut;          // Ciphertext waiting to be dequeued.
    std::string mIn;           // Received ciphertext not yet decrypted.
    std::string mPlain;        // Plaintext of the current record not yet handed out.
    int mEncryptCalls = 0;     // Enqueue calls so far.
};

// MessageRouter that records what the channel manager hands it.
class RecordingRouter : public MessageRouter {
public:
    struct Routed {
        uint8_t channel;
        std::string bytes;  // The message window, or the control frame's payload.
    };

    int routeMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message) override;
    int routeChannelControlMsg(const std::shared_ptr<Frame>& frame, void* payload,
                               unsigned int length) override;
    void unrecoverableError(vesk::MessageStatus status) override;

    std::vector<Routed> messages();
    std::vector<Routed> controlMessages();
    std::vector<int> errors();

    int messageResult = 0;  // What routeMessage returns.
    int controlResult = 0;  // What routeChannelControlMsg returns.

private:
    std::mutex mLock;                 // Guards the records (reader and writer threads).
    std::vector<Routed> mMessages;    // routeMessage calls.
    std::vector<Routed> mControl;     // routeChannelControlMsg calls.
    std::vector<int> mErrors;         // unrecoverableError statuses.
};

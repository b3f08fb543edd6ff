#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ISslWrapper.h"
#include "IoBuffer.h"
#include "ProtocolEndpointBase.h"
#include "SslWrapper.h"

namespace bench {

// Drops every log line (the handshakes log a good deal).
void silenceLogs();

// Keeps freed heap memory mapped (glibc: no trimming, no mmap for blocks up to 64 MiB), so
// that a 1 MiB reassembly buffer is not faulted in afresh for every message: the benchmarks
// measure the link core, not the kernel's page-fault path.
void keepHeapMapped();

// The head unit's client-role wrapper and a server-role wrapper for the phone, both with
// run-time certificates, after a real handshake over memory. Whatever the server wrote
// after its last handshake step (TLS 1.3 session tickets) has been decrypted by the client.
class TlsPair {
public:
    // False (with a line on stderr) when the handshake fails.
    bool handshake();

    SslWrapper client;        // Head unit.
    SslWrapper server;        // Phone.
    std::string version;      // Negotiated, as OpenSSL names it ("TLSv1.3").
    std::string cipher;       // Negotiated cipher suite ("TLS_AES_256_GCM_SHA384").
};

// Plaintext bytes of each fragment of a message of `size` bytes, as the channel manager
// cuts it.
std::vector<unsigned int> fragmentSizes(size_t size);

// A message of `size` bytes: type 0x8001, then a pattern.
std::string testMessage(size_t size);

// Wire bytes of each frame of `message` on `channel`, encrypted through `tls` (the phone's
// side) unless it is null.
std::vector<std::string> encodeMessage(uint8_t channel, const std::string& message, bool control,
                                       ISslWrapper* tls);

// Raw AEAD of the negotiated cipher suite through EVP: one record per fragment, sealed the
// way the negotiated TLS version seals records (12-byte nonce from a fixed IV and the
// sequence number, the record header as additional data, 16-byte tag; TLS 1.3 adds the
// inner content type byte, TLS 1.2 GCM an 8-byte explicit nonce).
class RawAead {
public:
    // False when the suite has no EVP AEAD cipher.
    bool init(const std::string& cipherSuite, const std::string& version);
    ~RawAead();

    // Seals `length` bytes into `out`; returns the record length.
    size_t seal(const uint8_t* plaintext, size_t length, uint8_t* out);
    // Opens a record sealed by seal() with the same sequence number; false on a bad tag.
    // `plaintextOut` may be the record's own body (record + headerLength()).
    bool open(const uint8_t* record, size_t recordLength, uint8_t* plaintextOut);
    // Record length for `length` plaintext bytes.
    size_t recordLength(size_t length) const;
    // Bytes in front of the sealed body (record header, TLS 1.2 explicit nonce).
    size_t headerLength() const { return mTls13 ? 5 : 13; }
    void resetSequence() { mSealSeq = mOpenSeq = 0; }

    std::string cipherName() const;  // EVP name, e.g. "id-aes256-GCM".
    int keyBits() const;

private:
    void nonceFor(uint64_t seq, uint8_t* nonce) const;

    const EVP_CIPHER* mCipher = nullptr;   // Static object of OpenSSL.
    EVP_CIPHER_CTX* mSealCtx = nullptr;    // Owned; keyed once.
    EVP_CIPHER_CTX* mOpenCtx = nullptr;    // Owned; keyed once.
    bool mTls13 = true;                    // Record construction of TLS 1.3 (else 1.2).
    uint8_t mIv[12] = {};                  // Fixed IV part.
    uint64_t mSealSeq = 0;                 // Next sequence number sealed.
    uint64_t mOpenSeq = 0;                 // Next sequence number opened.
};

// An endpoint that takes every message and does nothing with it but count.
class NullEndpoint : public ProtocolEndpointBase {
public:
    NullEndpoint(uint8_t service, IMessageRouter* router) : ProtocolEndpointBase(service, router) {}

    int routeMessage(uint8_t, uint16_t, const std::shared_ptr<IoBuffer>& message) override {
        ++messages;
        bytes += message->size();
        last = message.get();
        return 0;
    }
    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse*) override {}

    uint64_t messages = 0;          // Messages handled.
    uint64_t bytes = 0;             // Their bytes, type included.
    const IoBuffer* last = nullptr; // Buffer of the last message (not kept alive).
};

// Runs the registered benchmarks with the console reporter and then calls `summary`
// with every run's name and counters (bytes_per_second and the user counters); repeated
// runs contribute their median.
struct RunResult {
    double realTime = 0;                      // Per iteration, in the run's time unit.
    std::map<std::string, double> counters;   // Finished counters (rates per second).
};
// "1234.5" for a rate in bytes per second, "-" when the run did not take place (0).
std::string megabytes(double bytesPerSecond);

using Summary = std::function<void(const std::map<std::string, RunResult>& runs)>;
int runBenchmarks(int argc, char** argv, const Summary& summary);

}  // namespace bench

#pragma once

#include <openssl/ssl.h>

#include <string>

namespace testphone {

// The phone's TLS: server role, OpenSSL through two memory BIOs. Single-threaded. The test
// phone uses the session steps (handshake with input, encrypt, decrypt); unit tests that move
// the bytes themselves use the record steps (feed, handshake, drain, write, read).
class PhoneTls {
public:
    enum class Version { Any, Tls12, Tls13 };
    enum class Step { Waiting, Done, Failed };

    struct Config {
        Version version = Version::Any;
        std::string certChainPem;   // Leaf first, then intermediates sent along.
        std::string keyPem;
        // When set, the head unit must present a certificate chaining to this root.
        std::string headUnitRootPem;
    };

    PhoneTls() = default;
    ~PhoneTls();
    PhoneTls(const PhoneTls&) = delete;
    PhoneTls& operator=(const PhoneTls&) = delete;

    bool init(const Config& config);
    bool init(Version version, const std::string& certChainPem, const std::string& keyPem,
              const std::string& headUnitRootPem = std::string()) {
        return init(Config{version, certChainPem, keyPem, headUnitRootPem});
    }

    // Session steps.
    // Feeds handshake records from the head unit and advances; records to send back in
    // encapsulated-TLS messages are appended to `out`. Output of the TLS 1.3 step that
    // completes the handshake is held for the first encrypted frame instead.
    Step handshake(const std::string& in, std::string* out);
    bool handshakeDone() const;
    size_t pendingBytes() const { return mPending.size(); }

    // One application record (plus any handshake output still waiting, such as TLS 1.3
    // session tickets) for `plaintext`.
    bool encrypt(const std::string& plaintext, std::string* ciphertext);
    // Decrypts the records of one frame. The frame must hold whole records: a partial
    // record left over is an error.
    bool decrypt(const std::string& ciphertext, std::string* plaintext);

    // Record steps.
    // Ciphertext from the head unit.
    bool feed(const void* data, size_t length);
    bool feed(const std::string& bytes) { return feed(bytes.data(), bytes.size()); }
    // Advances the handshake over what was fed: 1 done, 0 waiting for more input, -1 failed.
    int handshake();
    // All ciphertext produced so far (handshake records, alerts, data).
    std::string drain();
    // Encrypts one application record (one SSL_write) into the output.
    bool write(const std::string& plaintext);
    // Decrypts everything fed so far; bytes of all complete records.
    std::string read();
    // Queues a close_notify alert.
    void sendCloseNotify();

    // Negotiated version (0x0303, 0x0304), 0 before the handshake.
    int protocolVersion() const;
    // "TLSv1.2", "TLSv1.3"; empty before the handshake.
    std::string versionName() const;
    std::string cipherName() const;
    // Organisation of the head unit's certificate; empty when none.
    std::string peerOrganisation() const;

    const std::string& lastError() const { return mLastError; }

    static const char* versionOptionName(Version version);

private:
    void recordErrors(const std::string& what);

    SSL_CTX* mCtx = nullptr;    // Owned.
    SSL* mSsl = nullptr;        // Owned; owns both BIOs.
    BIO* mIn = nullptr;         // Owned by mSsl. Ciphertext from the head unit.
    BIO* mOut = nullptr;        // Owned by mSsl. Ciphertext to the head unit.
    std::string mPending;       // Post-handshake records sent with the next frame.
    std::string mLastError;     // Reason of the last failure, with OpenSSL's queue.
};

}  // namespace testphone

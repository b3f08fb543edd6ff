#pragma once

#include <openssl/ssl.h>

#include <string>

// Server-role TLS endpoint over two memory BIOs, standing in for the phone in
// tests. Single-threaded: the test moves bytes between it and the client.
class TlsTestServer {
public:
    enum class Version { Tls12, Tls13 };

    TlsTestServer() = default;
    ~TlsTestServer();

    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // certChainPem: leaf first, then intermediates sent along. When
    // clientRootPem is not empty the client must present a certificate that
    // chains to it. False (with the reason in lastError()) on failure.
    bool init(Version version, const std::string& certChainPem, const std::string& keyPem,
              const std::string& clientRootPem = std::string());

    // Ciphertext from the client.
    bool feed(const void* data, size_t length);
    bool feed(const std::string& bytes) { return feed(bytes.data(), bytes.size()); }

    // Advances the handshake: 1 done, 0 waiting for more input, -1 failed.
    int handshake();
    bool handshakeDone() const;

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
    // Organisation name of the client's certificate; empty when none.
    std::string clientOrganisation() const;

    const std::string& lastError() const { return mLastError; }

private:
    void recordErrors(const char* what);

    SSL_CTX* mCtx = nullptr;   // Owned.
    SSL* mSsl = nullptr;       // Owned; owns both BIOs.
    BIO* mIn = nullptr;        // Owned by mSsl.
    BIO* mOut = nullptr;       // Owned by mSsl.
    std::string mLastError;    // Reason of the last failure.
};

#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ISslWrapper.h"
#include "VeskUtilPem.h"

class TlsCiphertextIn;  // SslWrapper.cpp

// OpenSSL through two in-memory BIOs. The head unit is the TLS client; the peer
// certificate is checked by verifyPeer after the handshake.
class SslWrapper : public ISslWrapper {
public:
    enum SslMode { SslModeClient = 0, SslModeServer = 1 };

    static constexpr const char* kDefaultPeerOrganisation = "Vesk Phone";

    SslWrapper();
    ~SslWrapper() override;

    SslWrapper(const SslWrapper&) = delete;
    SslWrapper& operator=(const SslWrapper&) = delete;

    bool init(const std::string& rootCert, const std::string& clientCert,
              const std::string& privateKey) override;
    void shutdown() override;
    int handshake(const void* data, unsigned int length, IoBuffer* out) override;
    int verifyPeer() override;
    int encryptionPipelineEnqueue(void* data, unsigned int length) override;
    int encryptionPipelineDequeue(void* out, unsigned int length) override;
    bool decryptionPipelineEnqueue(void* data, unsigned int length) override;
    int decryptionPipelineDequeue(void* out, unsigned int length) override;
    // One TLS read pass under one hold of the lock, over the frame's own bytes.
    int decryptFrame(void* data, unsigned int length, void* out, unsigned int room) override;
    void setVerificationTime(time_t t) override;
    int getProtocolVersion() const override;

    bool initImpl(const std::string& rootCert, const std::string& clientCert,
                  const std::string& privateKey, SslMode mode);
    bool initAsTestServer(const std::string& rootCert, const std::string& clientCert,
                          const std::string& privateKey);

    // Whether an expired peer certificate passes verifyPeer (default true).
    void setAllowExpired(bool allow);
    bool allowExpired() const;

    // Organisation name the peer certificate must carry (default "Vesk Phone").
    // Refused (false, setting unchanged) when empty, 20 bytes or longer, or
    // holding a NUL byte.
    bool setExpectedOrganisationName(const std::string& name);
    std::string expectedOrganisationName() const;

private:
    // Both expect mLock to be held.
    bool initCertificateStore();
    void freeTlsObjects();

    std::atomic<bool> mAllowExpired;        // Accept expired peer certificates.
    int64_t mVerificationTime;              // Guarded by mLock.
    bool mUseVerificationTime;              // Guarded by mLock; set once setVerificationTime ran.
    std::string mExpectedOrganisation;      // Guarded by mLock.
    VeskUtil::X509Ptr mRootCert;            // Owned. Anchor of the peer chain.
    VeskUtil::X509Ptr mClientCert;          // Owned. Presented in the handshake.
    std::unique_ptr<TlsCiphertextIn> mCiphertextIn;  // Owned. What mReadBio reads from.
    BIO* mReadBio;                          // Owned by mSsl once attached. Ciphertext in.
    BIO* mWriteBio;                         // Owned by mSsl once attached. Ciphertext out.
    VeskUtil::EvpPkeyPtr mPrivateKey;       // Owned.
    SSL_CTX* mCtx;                          // Owned.
    SSL* mSsl;                              // Owned.
    X509_STORE* mStore;                     // Owned. Holds the root certificate only.
    mutable std::mutex mLock;               // Serialises every use of the TLS objects.
};

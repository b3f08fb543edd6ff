#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

namespace VeskUtil {

struct X509Deleter {
    void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// First certificate of PEM text; empty when it does not parse.
X509Ptr ReadPemCertificate(const std::string& pem);

// Private key of PEM text; empty when it does not parse or is encrypted (no
// pass phrase is ever asked for).
EvpPkeyPtr ReadPrivateKey(const std::string& pem);

// True when the subject's organisation name is exactly `expected` (byte for
// byte, no embedded NUL, both shorter than 20 bytes). Logs why otherwise.
bool VerifyCertificateName(X509* cert, const std::string& expected);

// Index of the verification context's ex-data slot that carries a pointer to
// the allow-expired flag (const bool*); -1 when OpenSSL gave none.
int AllowExpiredExDataIndex();

}  // namespace VeskUtil

// Verification callback: accepts "not yet valid" always and "expired" while the
// allow-expired flag in the context's ex-data says so.
int verify_callback(int ok, X509_STORE_CTX* ctx);

// Logs the OpenSSL error queue of this thread, then clears it.
void logErrorQueue();
int logErrorQueueCallback(const char* str, size_t len, void* u);

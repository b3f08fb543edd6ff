/*
 * Creates a key pair and a certificate signed with that same key, and returns both as PEM text.
 * The steps are chained through ok: once one fails, the later ones are skipped and control still
 * reaches the frees at the end.
 */
#include "SelfSignedCert.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace testphone {

namespace {

// The data pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
// freed.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool makeSelfSignedCertificate(const std::string& organisation, std::string* certPem,
                               std::string* keyPem) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1) == 1 &&
              EVP_PKEY_keygen(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    X509* cert = ok ? X509_new() : nullptr;
    ok = cert != nullptr;
    if (ok) {
        // X.509 versions count from zero, so 2 means version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
        // Valid from a day ago until 30 days ahead, so a peer whose clock runs a few hours behind
        // still finds it in force.
        X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        // The issuer is set to the same name as the subject. Signing comes last because the
        // signature covers the other fields; X509_sign() returns the signature's size, hence the
        // test for > 0.
        ok = X509_NAME_add_entry_by_NID(
                 name, NID_organizationName, MBSTRING_UTF8,
                 reinterpret_cast<const unsigned char*>(organisation.data()),
                 static_cast<int>(organisation.size()), -1, 0) == 1 &&
             X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>("self-signed phone"),
                                        -1, -1, 0) == 1 &&
             X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
        BIO* certBio = BIO_new(BIO_s_mem());
        BIO* keyBio = BIO_new(BIO_s_mem());
        ok = certBio != nullptr && keyBio != nullptr && PEM_write_bio_X509(certBio, cert) == 1 &&
             PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        // The outputs are written only when both PEM texts exist, so a failure leaves the caller's
        // strings untouched.
        if (ok) {
            *certPem = bioText(certBio);
            *keyPem = bioText(keyBio);
        }
        BIO_free(certBio);
        BIO_free(keyBio);
    }
    // OpenSSL's free functions accept null, so no path needs its own cleanup.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace testphone

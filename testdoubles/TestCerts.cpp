/*
 * Generates throwaway certificates and keys in memory and hands them out as PEM text, with helpers
 * that re-encrypt a key and put credentials on disk. The set is built once: CAs come first, since
 * a leaf takes its issuer name and signature from a CA held as live OpenSSL objects, and the
 * results are then flattened to PEM strings. OpenSSL failures while building or re-encrypting
 * become exceptions, while the file helpers report failure through their return value.
 */
#include "TestCerts.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace {

// Deleters for the smart pointers below, so that an exception from fail() releases the OpenSSL
// objects already made.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

constexpr long kDay = 24L * 60 * 60;

// Being noreturn, it lets callers go on after a failed check without a return statement of their
// own.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("test certificate generation failed: ") + what);
}

// Creates a P-256 key and passes its ownership to the caller.
PkeyPtr makeKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    if (ctx == nullptr) fail("EVP_PKEY_CTX_new_id");
    EVP_PKEY* key = nullptr;
    // The chain stops at the first step that fails. The context is freed before ok is examined,
    // because fail() throws and a raw pointer would leak.
    bool ok = EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1) == 1 &&
              EVP_PKEY_keygen(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) fail("EC key generation");
    return PkeyPtr(key);
}

PkeyPtr makeEd25519Key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr) fail("EVP_PKEY_CTX_new_id(ED25519)");
    EVP_PKEY* key = nullptr;
    bool ok = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) fail("Ed25519 key generation");
    return PkeyPtr(key);
}

// The data pointer refers to memory owned by the BIO and has no terminating NUL, so the text is
// copied by length before the caller frees the BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string certPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM_write_bio_X509");
    return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher makes the key come out unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("PEM_write_bio_PrivateKey");
    }
    return bioText(bio.get());
}

// The context names both issuer and subject certificate, because some values are computed from
// them: "hash" reads the subject's public key, which must already be set.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) fail("X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, so ext is freed here whether or not it succeeded; -1 appends it
    // at the end.
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1) fail("X509_add_ext");
}

struct Subject {
    const char* commonName;
    // Organisation bytes; orgLength < 0 means no organisation entry.
    const char* org;
    int orgLength;
};

// Certificate for `key`, signed by issuerKey (self-signed when issuer is null).
X509Ptr makeCert(EVP_PKEY* key, const Subject& subject, X509* issuer, EVP_PKEY* issuerKey,
                 bool isCa, long notBeforeOffset, long notAfterOffset) {
    // Shared by all certificates, so no two in the process have the same serial: the first root
    // gets 1, the other root 2, the intermediate 3. The counter has no lock and relies on running
    // only inside the one-time initialisation in testCerts().
    static long serial = 1;
    X509Ptr cert(X509_new());
    if (!cert) fail("X509_new");
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Offsets are seconds from now; a negative one lies in the past, so -30 * kDay is -2592000.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterOffset);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The explicit length keeps bytes after an embedded NUL in the entry, where a length of -1
    // would stop at the first NUL.
    if (subject.orgLength >= 0 &&
        X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(subject.org),
                                   subject.orgLength, -1, 0) != 1) {
        fail("organisation entry");
    }
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(subject.commonName), -1,
                                   -1, 0) != 1) {
        fail("common name entry");
    }
    // A self-signed certificate is its own signer, so its subject name must be complete before it
    // is copied as issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (isCa) {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyAgreement");
    }
    addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all fields and extensions set above.
    // X509_sign returns the signature size, hence the test for zero or less.
    if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
        fail("X509_sign");
    }
    return cert;
}

struct Ca {
    PkeyPtr key;
    X509Ptr cert;
};

// Without a parent the CA signs itself; with one, the parent's key signs. The parent is needed
// only during the call.
Ca makeCa(const char* commonName, const Ca* parent) {
    Ca ca;
    ca.key = makeKey();
    Subject subject{commonName, "Vesk Test CA", 12};
    ca.cert = makeCert(ca.key.get(), subject, parent ? parent->cert.get() : nullptr,
                       parent ? parent->key.get() : nullptr, true, -30 * kDay, 3650 * kDay);
    return ca;
}

// Makes a fresh key for each leaf, so credentials with the same subject still differ in key.
TestCredential makeLeaf(const Ca& ca, const Subject& subject, long notBefore = -30 * kDay,
                        long notAfter = 365 * kDay) {
    PkeyPtr key = makeKey();
    X509Ptr cert = makeCert(key.get(), subject, ca.cert.get(), ca.key.get(), false, notBefore,
                            notAfter);
    return TestCredential{certPem(cert.get()), keyPem(key.get())};
}

TestCertSet generate() {
    TestCertSet set;
    Ca root = makeCa("Vesk Test Root", nullptr);
    Ca other = makeCa("Other Test Root", nullptr);
    Ca intermediate = makeCa("Vesk Test Intermediate", &root);
    set.rootCertPem = certPem(root.cert.get());
    set.rootKeyPem = keyPem(root.key.get());
    set.otherRootCertPem = certPem(other.cert.get());
    // The temporary key lives until the end of the full statement, long enough for keyPem to read
    // it.
    set.ed25519KeyPem = keyPem(makeEd25519Key().get());

    const Subject phone{"phone", "Vesk Phone", 10};
    set.headUnit = makeLeaf(root, Subject{"head unit", "Vesk Head Unit", 14});
    set.phone = makeLeaf(root, phone);
    set.phoneIntermediate = makeLeaf(intermediate, phone);
    // Appended after the leaf to keep the leaf-first order of the chain; the root is left out.
    set.phoneIntermediate.certPem += certPem(intermediate.cert.get());
    set.phoneWrongOrg = makeLeaf(root, Subject{"phone", "Vesk Phono", 10});
    // The first 10 bytes equal "Vesk Phone", so a check that compares only a prefix would accept
    // it.
    set.phoneLongOrg = makeLeaf(root, Subject{"phone", "Vesk Phone Vesk Phon", 20});
    set.phoneNoOrg = makeLeaf(root, Subject{"phone", nullptr, -1});
    // 10 + 1 + 4 = 15 bytes; a C string comparison would end at the NUL and see just "Vesk Phone".
    set.phoneNulOrg = makeLeaf(root, Subject{"phone", "Vesk Phone\0evil", 15});
    set.phoneOtherRoot = makeLeaf(other, phone);
    set.phoneExpired = makeLeaf(root, phone, -10 * kDay, -1 * kDay);
    set.phoneNotYetValid = makeLeaf(root, phone, 1 * kDay, 10 * kDay);
    return set;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a late write error still shows in the stream state tested
    // next.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

const TestCertSet& testCerts() {
    // If generate() throws, the static stays uninitialised and the next call tries again.
    static const TestCertSet set = generate();
    return set;
}

std::string encryptKeyPem(const std::string& pem, const std::string& passphrase) {
    // The BIO reads directly from pem without copying, so pem must stay unchanged while it is in
    // use.
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in) fail("BIO_new_mem_buf");
    PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) fail("PEM_read_bio_PrivateKey");
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out ||
        PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(),
                                 reinterpret_cast<const unsigned char*>(passphrase.data()),
                                 static_cast<int>(passphrase.size()), nullptr, nullptr) != 1) {
        fail("encrypted PEM_write_bio_PrivateKey");
    }
    return bioText(out.get());
}

bool writeCredentialFiles(const std::string& dir, const std::string& rootCertPem,
                          const TestCredential& cred, CredentialFiles* files) {
    // Creates one directory level only, so the parent must exist. Mode 0700 limits a new directory
    // to its owner, as the key is stored as given.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    CredentialFiles paths{dir + "/root.pem", dir + "/cert.pem", dir + "/key.pem"};
    if (!writeFile(paths.rootCertPath, rootCertPem) || !writeFile(paths.certPath, cred.certPem) ||
        !writeFile(paths.keyPath, cred.keyPem)) {
        return false;
    }
    // Filled in only after all three writes succeed; after a failure, files already written
    // remain.
    if (files != nullptr) *files = paths;
    return true;
}

std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream text;
    // An empty file yields the same empty string as one that can't be opened, so callers can't
    // tell them apart.
    text << in.rdbuf();
    return text.str();
}

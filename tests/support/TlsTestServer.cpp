/*
 * Runs the server end of a TLS connection in memory, without sockets. Bytes from the client enter
 * through feed() into mIn, and bytes for the client collect in mOut until drain() takes them.
 * After init(), the test alternates feed(), handshake() and drain() until the handshake is done,
 * then uses write() and read() for plaintext. Failures in init(), handshake() and write() leave a
 * text in mLastError.
 */
#include "TlsTestServer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <vector>

namespace {

X509* readCert(BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); }

}  // namespace

TlsTestServer::~TlsTestServer() {
    SSL_free(mSsl);
    SSL_CTX_free(mCtx);
}

void TlsTestServer::recordErrors(const char* what) {
    mLastError = what;
    unsigned long code;
    // Empties OpenSSL's per-thread error queue, oldest first, giving "handshake; error:..." with
    // one part per entry.
    while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        mLastError += "; ";
        mLastError += text;
    }
}

bool TlsTestServer::init(Version version, const std::string& certChainPem,
                         const std::string& keyPem, const std::string& clientRootPem) {
    SSL_free(mSsl);
    SSL_CTX_free(mCtx);
    mSsl = nullptr;
    // SSL_free has already released both BIOs along with mSsl, so the pointers are just cleared;
    // freeing them here would be a double free.
    mIn = mOut = nullptr;
    mCtx = SSL_CTX_new(TLS_server_method());
    if (mCtx == nullptr) {
        recordErrors("SSL_CTX_new");
        return false;
    }
    const int v = version == Version::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    // The same minimum and maximum pin the handshake to one version, so a client that lacks it
    // fails instead of negotiating another.
    SSL_CTX_set_min_proto_version(mCtx, v);
    SSL_CTX_set_max_proto_version(mCtx, v);

    BIO* chain = BIO_new_mem_buf(certChainPem.data(), static_cast<int>(certChainPem.size()));
    X509* leaf = chain ? readCert(chain) : nullptr;
    bool ok = leaf != nullptr && SSL_CTX_use_certificate(mCtx, leaf) == 1;
    // The context holds its own reference, so ours is dropped whether or not the call succeeded.
    X509_free(leaf);
    // Certificates after the first are sent as the chain: a PEM with three gives one leaf and two
    // extras. add1 takes its own reference, hence the free.
    while (ok) {
        X509* extra = readCert(chain);
        if (extra == nullptr) break;
        ok = SSL_CTX_add1_chain_cert(mCtx, extra) == 1;
        X509_free(extra);
    }
    BIO_free(chain);
    // Left in the queue, it could make a later SSL_get_error report a failure that did not happen.
    ERR_clear_error();  // End of the PEM chain is reported as an error.
    if (!ok) {
        recordErrors("certificate");
        return false;
    }

    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyBio);
    // The check compares the key with the leaf, so the certificate has to be loaded first.
    ok = key != nullptr && SSL_CTX_use_PrivateKey(mCtx, key) == 1 &&
         SSL_CTX_check_private_key(mCtx) == 1;
    EVP_PKEY_free(key);
    if (!ok) {
        recordErrors("private key");
        return false;
    }

    // With no root given, the server does not ask the client for a certificate.
    if (!clientRootPem.empty()) {
        BIO* rootBio = BIO_new_mem_buf(clientRootPem.data(), static_cast<int>(clientRootPem.size()));
        X509* root = rootBio ? readCert(rootBio) : nullptr;
        BIO_free(rootBio);
        ok = root != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(mCtx), root) == 1;
        X509_free(root);
        if (!ok) {
            recordErrors("client root");
            return false;
        }
        // The second flag makes the handshake fail when the client sends no certificate;
        // SSL_VERIFY_PEER alone would let it through.
        SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }

    mSsl = SSL_new(mCtx);
    mIn = BIO_new(BIO_s_mem());
    mOut = BIO_new(BIO_s_mem());
    if (mSsl == nullptr || mIn == nullptr || mOut == nullptr) {
        // The BIOs do not belong to mSsl yet, so they are freed by hand; BIO_free accepts null.
        BIO_free(mIn);
        BIO_free(mOut);
        mIn = mOut = nullptr;
        recordErrors("SSL_new");
        return false;
    }
    // From here mSsl owns both BIOs, reading from mIn and writing to mOut.
    SSL_set_bio(mSsl, mIn, mOut);
    SSL_set_accept_state(mSsl);
    return true;
}

bool TlsTestServer::feed(const void* data, size_t length) {
    if (mIn == nullptr || length > INT_MAX) return false;
    if (length == 0) return true;
    // This just stores the bytes; they are processed by the next handshake() or read().
    return BIO_write(mIn, data, static_cast<int>(length)) == static_cast<int>(length);
}

int TlsTestServer::handshake() {
    if (mSsl == nullptr) return -1;
    int ret = SSL_do_handshake(mSsl);
    if (ret == 1) return 1;
    int err = SSL_get_error(mSsl, ret);
    // More client bytes are needed: send what drain() returns, feed the reply and call again.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    recordErrors("handshake");
    return -1;
}

bool TlsTestServer::handshakeDone() const { return mSsl != nullptr && SSL_is_init_finished(mSsl); }

std::string TlsTestServer::drain() {
    std::string out;
    if (mOut == nullptr) return out;
    char chunk[4096];
    int n;
    while ((n = BIO_read(mOut, chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<size_t>(n));
    return out;
}

bool TlsTestServer::write(const std::string& plaintext) {
    if (mSsl == nullptr || plaintext.empty() || plaintext.size() > INT_MAX) return false;
    int n = SSL_write(mSsl, plaintext.data(), static_cast<int>(plaintext.size()));
    // Memory BIOs grow as needed, so the whole text is normally taken in one call; the records
    // then wait for drain().
    if (n != static_cast<int>(plaintext.size())) {
        recordErrors("SSL_write");
        return false;
    }
    return true;
}

std::string TlsTestServer::read() {
    std::string out;
    if (mSsl == nullptr) return out;
    std::vector<char> chunk(16384);
    for (;;) {
        int n = SSL_read(mSsl, chunk.data(), static_cast<int>(chunk.size()));
        // Stops when no complete record is left, on close_notify or on an error alike; what was
        // decrypted before is still returned.
        if (n <= 0) break;
        out.append(chunk.data(), static_cast<size_t>(n));
    }
    ERR_clear_error();
    return out;
}

void TlsTestServer::sendCloseNotify() {
    // The alert goes into mOut, so it reaches the client after the next drain().
    if (mSsl != nullptr) SSL_shutdown(mSsl);
}

int TlsTestServer::protocolVersion() const {
    return handshakeDone() ? SSL_version(mSsl) : 0;
}

std::string TlsTestServer::clientOrganisation() const {
    if (mSsl == nullptr) return std::string();
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // OpenSSL 3.0 renamed the call; under both names it returns a reference that must be freed.
    X509* peer = SSL_get1_peer_certificate(mSsl);
#else
    X509* peer = SSL_get_peer_certificate(mSsl);
#endif
    if (peer == nullptr) return std::string();
    std::string org;
    X509_NAME* name = X509_get_subject_name(peer);
    // Searching from -1 starts at the first entry, so with several organisations the first one is
    // returned.
    int index = X509_NAME_get_index_by_NID(name, NID_organizationName, -1);
    if (index >= 0) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        // Copied before X509_free, as the data lies inside the certificate.
        org.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                   static_cast<size_t>(ASN1_STRING_length(data)));
    }
    X509_free(peer);
    return org;
}

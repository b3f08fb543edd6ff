/*
 * Plays the phone's end of a TLS connection, as the server, entirely in memory. Bytes from the
 * head unit go into mIn, OpenSSL processes them, and its output collects in mOut until it is
 * drained. init must succeed first, then handshake is repeated with each received piece until
 * done; after that encrypt and decrypt carry the data. Failures leave their text in mLastError.
 */
#include "PhoneTls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <vector>

namespace testphone {

namespace {

X509* readCert(BIO* bio) { return PEM_read_bio_X509(bio, nullptr, nullptr, nullptr); }

// The BIO reads the string's memory without copying it, so the text must outlive the BIO.
BIO* memBio(const std::string& text) {
    return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// Either call returns a reference of its own, which the caller must free.
X509* peerCertificate(const SSL* ssl) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    return SSL_get1_peer_certificate(ssl);
#else
    return SSL_get_peer_certificate(ssl);
#endif
}

}  // namespace

PhoneTls::~PhoneTls() {
    // Also frees the two BIOs, which the session owns once SSL_set_bio has run.
    SSL_free(mSsl);
    SSL_CTX_free(mCtx);
}

const char* PhoneTls::versionOptionName(Version version) {
    switch (version) {
        case Version::Tls12: return "1.2";
        case Version::Tls13: return "1.3";
        default: return "any";
    }
}

// Empties OpenSSL's per-thread error queue into one text, oldest first and separated by "; ", so
// old entries cannot be mistaken for the cause of a later failure.
void PhoneTls::recordErrors(const std::string& what) {
    mLastError = what;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        mLastError += "; ";
        mLastError += text;
    }
}

bool PhoneTls::init(const Config& config) {
    SSL_free(mSsl);
    SSL_CTX_free(mCtx);
    mSsl = nullptr;
    // The old BIOs went with the old session, so the pointers are cleared, not freed.
    mIn = mOut = nullptr;
    ERR_clear_error();
    mCtx = SSL_CTX_new(TLS_server_method());
    if (mCtx == nullptr) {
        recordErrors("SSL_CTX_new");
        return false;
    }
    int minVersion = TLS1_2_VERSION;
    // 0 means the highest version the library supports, so without a fixed version the range is
    // TLS 1.2 and up.
    int maxVersion = 0;
    if (config.version == Version::Tls12) {
        maxVersion = TLS1_2_VERSION;
    } else if (config.version == Version::Tls13) {
#ifdef TLS1_3_VERSION
        minVersion = maxVersion = TLS1_3_VERSION;
#else
        mLastError = "TLS 1.3 not supported by this OpenSSL";
        return false;
#endif
    }
    if (SSL_CTX_set_min_proto_version(mCtx, minVersion) != 1 ||
        SSL_CTX_set_max_proto_version(mCtx, maxVersion) != 1) {
        recordErrors("protocol version");
        return false;
    }

    // The first certificate in the text is the phone's own; the ones after it are sent along as
    // its chain.
    BIO* chain = memBio(config.certChainPem);
    X509* leaf = chain != nullptr ? readCert(chain) : nullptr;
    bool ok = leaf != nullptr && SSL_CTX_use_certificate(mCtx, leaf) == 1;
    // The context holds its own reference, so this one is released whether or not the call
    // succeeded.
    X509_free(leaf);
    while (ok) {
        X509* extra = readCert(chain);
        if (extra == nullptr) break;
        ok = SSL_CTX_add1_chain_cert(mCtx, extra) == 1;
        X509_free(extra);
    }
    BIO_free(chain);
    if (!ok) {
        recordErrors("phone certificate");
        return false;
    }
    ERR_clear_error();  // The end of the PEM chain is queued as an error.

    BIO* keyBio = memBio(config.keyPem);
    EVP_PKEY* key = keyBio != nullptr ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr)
                                      : nullptr;
    BIO_free(keyBio);
    // The certificate must already be set, because the last check compares the key with it.
    ok = key != nullptr && SSL_CTX_use_PrivateKey(mCtx, key) == 1 &&
         SSL_CTX_check_private_key(mCtx) == 1;
    EVP_PKEY_free(key);
    if (!ok) {
        recordErrors("phone private key");
        return false;
    }

    // Without a root the head unit is not asked for a certificate; with one, the handshake fails
    // unless it presents a certificate that verifies.
    if (!config.headUnitRootPem.empty()) {
        BIO* rootBio = memBio(config.headUnitRootPem);
        X509* root = rootBio != nullptr ? readCert(rootBio) : nullptr;
        BIO_free(rootBio);
        ok = root != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(mCtx), root) == 1;
        X509_free(root);
        if (!ok) {
            recordErrors("root certificate");
            return false;
        }
        SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }

    mSsl = SSL_new(mCtx);
    mIn = BIO_new(BIO_s_mem());
    mOut = BIO_new(BIO_s_mem());
    if (mSsl == nullptr || mIn == nullptr || mOut == nullptr) {
        // The session has not taken the BIOs over yet, so they must be freed here.
        BIO_free(mIn);
        BIO_free(mOut);
        mIn = mOut = nullptr;
        recordErrors("SSL_new");
        return false;
    }
    // Ownership of both BIOs passes to the session; mIn and mOut remain as plain pointers for
    // feeding and draining.
    SSL_set_bio(mSsl, mIn, mOut);
    SSL_set_accept_state(mSsl);
    return true;
}

// The length limit comes from BIO_write, which takes an int. Empty input succeeds, so a handshake
// step may be run without new bytes.
bool PhoneTls::feed(const void* data, size_t length) {
    if (mIn == nullptr || length > INT_MAX) {
        mLastError = "feed: not initialised or too long";
        return false;
    }
    if (length == 0) return true;
    if (BIO_write(mIn, data, static_cast<int>(length)) != static_cast<int>(length)) {
        recordErrors("BIO_write");
        return false;
    }
    return true;
}

// Returns 1 when done, 0 when more bytes from the peer are needed and -1 on failure. After 0, send
// the drained output, feed the reply and call again.
int PhoneTls::handshake() {
    if (mSsl == nullptr) {
        mLastError = "not initialised";
        return -1;
    }
    const int ret = SSL_do_handshake(mSsl);
    if (ret == 1) return 1;
    // Must come before recordErrors, which empties the queue that SSL_get_error looks at.
    const int err = SSL_get_error(mSsl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    recordErrors("handshake");
    return -1;
}

std::string PhoneTls::drain() {
    std::string out;
    if (mOut == nullptr) return out;
    char chunk[4096];
    int n;
    while ((n = BIO_read(mOut, chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<size_t>(n));
    return out;
}

bool PhoneTls::write(const std::string& plaintext) {
    if (mSsl == nullptr || plaintext.empty() || plaintext.size() > INT_MAX) {
        mLastError = "write: no session or empty input";
        return false;
    }
    // The encrypted records go to mOut and stay there until drained.
    const int n = SSL_write(mSsl, plaintext.data(), static_cast<int>(plaintext.size()));
    if (n != static_cast<int>(plaintext.size())) {
        recordErrors("SSL_write");
        return false;
    }
    return true;
}

std::string PhoneTls::read() {
    std::string out;
    if (mSsl == nullptr) return out;
    std::vector<char> chunk(16384);
    for (;;) {
        const int n = SSL_read(mSsl, chunk.data(), static_cast<int>(chunk.size()));
        // Waiting for more data, a closed session and an error all end the loop alike; decrypt
        // tells them apart.
        if (n <= 0) break;
        out.append(chunk.data(), static_cast<size_t>(n));
    }
    // Leftover errors would mislead the next SSL_get_error on this thread.
    ERR_clear_error();
    return out;
}

void PhoneTls::sendCloseNotify() {
    // The alert is only written to mOut; the caller still has to drain and deliver it.
    if (mSsl != nullptr) SSL_shutdown(mSsl);
}

int PhoneTls::protocolVersion() const { return handshakeDone() ? SSL_version(mSsl) : 0; }

PhoneTls::Step PhoneTls::handshake(const std::string& in, std::string* out) {
    if (mSsl == nullptr) {
        mLastError = "not initialised";
        return Step::Failed;
    }
    if (!feed(in)) return Step::Failed;
    const int result = handshake();
    std::string produced = drain();
#ifdef TLS1_3_VERSION
    if (result == 1 && SSL_version(mSsl) == TLS1_3_VERSION) {
        // The head unit is done before it sees these (session tickets): they ride in
        // front of the first encrypted frame.
        mPending.append(produced);
        produced.clear();
    }
#endif
    // Also filled on failure, so an alert can reach the head unit. Under TLS 1.2 the last flight
    // goes out here, as the head unit needs it to finish.
    out->append(produced);
    if (result == 1) return Step::Done;
    return result == 0 ? Step::Waiting : Step::Failed;
}

bool PhoneTls::handshakeDone() const { return mSsl != nullptr && SSL_is_init_finished(mSsl); }

bool PhoneTls::encrypt(const std::string& plaintext, std::string* ciphertext) {
    if (!handshakeDone()) {
        mLastError = "encrypt: no session";
        return false;
    }
    // Comes before the swap, so a failed write keeps the held-back bytes for the next call.
    if (!write(plaintext)) return false;
    // Held-back records must go first, because TLS numbers records and the peer can only decrypt
    // them in order: 100 pending bytes and a 50-byte record give 150 bytes. The swap moves the
    // caller's old content into mPending, hence the clear.
    ciphertext->swap(mPending);
    mPending.clear();
    ciphertext->append(drain());
    return true;
}

// Feeds one piece and reads until OpenSSL asks for more. Records without application data leave
// the plaintext empty and still succeed; on a read failure, plaintext from earlier records stays
// in the output.
bool PhoneTls::decrypt(const std::string& ciphertext, std::string* plaintext) {
    plaintext->clear();
    if (!handshakeDone()) {
        mLastError = "decrypt: no session";
        return false;
    }
    if (!feed(ciphertext)) return false;
    std::vector<char> chunk(16384);
    for (;;) {
        const int n = SSL_read(mSsl, chunk.data(), static_cast<int>(chunk.size()));
        if (n > 0) {
            plaintext->append(chunk.data(), static_cast<size_t>(n));
            continue;
        }
        const int err = SSL_get_error(mSsl, n);
        if (err == SSL_ERROR_WANT_READ) break;
        recordErrors(err == SSL_ERROR_ZERO_RETURN ? "close_notify from the head unit" : "SSL_read");
        return false;
    }
    if (BIO_ctrl_pending(mIn) != 0) {
        mLastError = "frame ends inside a TLS record (" + std::to_string(BIO_ctrl_pending(mIn)) +
                     " bytes left)";
        return false;
    }
    return true;
}

std::string PhoneTls::versionName() const {
    return handshakeDone() ? SSL_get_version(mSsl) : std::string();
}

std::string PhoneTls::cipherName() const {
    if (!handshakeDone()) return std::string();
    const char* name = SSL_get_cipher_name(mSsl);
    return name != nullptr ? name : std::string();
}

// Gives the first organisation entry of the peer's subject as raw bytes, or an empty string when
// there is no certificate or no such entry.
std::string PhoneTls::peerOrganisation() const {
    if (mSsl == nullptr) return std::string();
    X509* peer = peerCertificate(mSsl);
    if (peer == nullptr) return std::string();
    std::string org;
    X509_NAME* name = X509_get_subject_name(peer);
    const int index = X509_NAME_get_index_by_NID(name, NID_organizationName, -1);
    if (index >= 0) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        // Copied because the data belongs to the certificate freed below.
        org.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                   static_cast<size_t>(ASN1_STRING_length(data)));
    }
    X509_free(peer);
    return org;
}

}  // namespace testphone

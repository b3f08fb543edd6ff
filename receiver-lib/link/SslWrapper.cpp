/*
 * Runs a TLS connection in memory with OpenSSL: the caller moves the bytes, while the TLS object
 * reads ciphertext from a custom BIO backed by TlsCiphertextIn and writes it to a memory BIO. An
 * init call builds the objects, handshake is repeated with the peer's bytes until it returns 1,
 * and verifyPeer then judges the certificate, which the handshake itself leaves unchecked.
 * Afterwards the encryption pair turns plaintext into ciphertext, and decryptFrame or the
 * decryption pair does the reverse. One mutex covers the TLS objects because both directions share
 * the same SSL state.
 */
#include "SslWrapper.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "VeskLog.h"
#include "protos.pb.h"

namespace {

// Put in front of the outgoing bytes by handshake, so its output can be sent without further
// wrapping of these two bytes.
constexpr uint8_t kEncapsulatedSslType[2] = {0x00, 0x03};
constexpr size_t kMaxOrganisationLength = 20;

// BIO_read and SSL_read take an int, and a larger unsigned value would arrive there as a negative
// length. A room of 3000000000 becomes 2147483647, which merely makes the read shorter.
int clampLength(unsigned int length) {
    return length > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// SSL_get_error needs an empty error queue; clearing one that is empty already costs a
// pass over every slot, twice per frame.
void clearErrorQueue() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

// The ciphertext the TLS object reads: bytes written into the read BIO (handshake,
// decryptionPipelineEnqueue), then, only while decryptFrame runs, the frame's own bytes.
class TlsCiphertextIn {
public:
    // With 10 bytes in mHeld, mHeldStart at 4 and 20 bytes lent, this gives 6 + 20 = 26.
    size_t pending() const { return (mHeld.size() - mHeldStart) + mLentLength; }
    bool empty() const { return pending() == 0; }

    void append(const uint8_t* data, size_t length) {
        if (length == 0) return;
        // The bytes already read are cut off first, so the array does not grow with everything
        // that ever passed through. With 10 bytes held and 6 of them read, appending 5 moves the
        // last 4 to the front and leaves 9 bytes with mHeldStart at 0.
        if (mHeldStart > 0) {
            mHeld.erase(mHeld.begin(), mHeld.begin() + static_cast<std::ptrdiff_t>(mHeldStart));
            mHeldStart = 0;
        }
        mHeld.insert(mHeld.end(), data, data + length);
    }

    // Held bytes are older than lent ones and go first, which keeps the stream in order. One call
    // serves from one of the two, so it can return less than asked: with 3 held and 10 lent, a
    // request for 5 gets 3 and the next call starts on the lent bytes. For a nonzero length, 0
    // means that both are used up.
    size_t read(uint8_t* out, size_t length) {
        size_t n = 0;
        if (mHeldStart < mHeld.size()) {
            n = std::min(length, mHeld.size() - mHeldStart);
            memcpy(out, mHeld.data() + mHeldStart, n);
            mHeldStart += n;
            if (mHeldStart == mHeld.size()) release();
        } else if (mLentLength > 0) {
            n = std::min(length, mLentLength);
            memcpy(out, mLent, n);
            mLent += n;
            mLentLength -= n;
        }
        return n;
    }

    // Reads go to `data` once what is held is read; until returnLent.
    void lend(const uint8_t* data, size_t length) {
        // Stores the pointer without copying, so the buffer must stay valid until returnLent. A
        // second lend before that would lose the unread rest of the first.
        mLent = data;
        mLentLength = length;
    }
    // Keeps a copy of what was not read of the lent bytes.
    void returnLent() {
        // The lent fields are reset before the copy, so the rest is not counted twice by pending.
        // If nothing was lent, append gets length 0 and does nothing, which lets decryptFrame call
        // this on both of its paths.
        const uint8_t* rest = mLent;
        const size_t restLength = mLentLength;
        mLent = nullptr;
        mLentLength = 0;
        append(rest, restLength);
    }

    // Called between connections, so leftover ciphertext of the old one is not fed to the next TLS
    // object.
    void clear() {
        release();
        mLent = nullptr;
        mLentLength = 0;
    }

private:
    // Drops what is held; a large array (a long handshake message) is given back.
    void release() {
        if (mHeld.capacity() > kKeepCapacity) {
            // Swapping with an empty vector frees the memory, whereas clear() would keep the
            // capacity.
            std::vector<uint8_t>().swap(mHeld);
        } else {
            mHeld.clear();
        }
        mHeldStart = 0;
    }

    // A capacity of up to 65536 bytes is kept for reuse, which spares an allocation for each
    // ordinary append; anything larger is freed once it has been read.
    static constexpr size_t kKeepCapacity = 64 * 1024;

    std::vector<uint8_t> mHeld;      // Owned copies; unread from mHeldStart on.
    size_t mHeldStart = 0;           // First unread byte of mHeld.
    const uint8_t* mLent = nullptr;  // Unowned; the unread lent bytes, inside decryptFrame.
    size_t mLentLength = 0;          // Their number.
};

namespace {

// Null until initImpl attaches the source with BIO_set_data, hence the null checks in the
// callbacks.
TlsCiphertextIn* sourceOf(BIO* bio) {
    return static_cast<TlsCiphertextIn*>(BIO_get_data(bio));
}

// Takes the whole length or fails, with no partial writes; handshake and decryptionPipelineEnqueue
// treat any other count as an error.
int sourceWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    TlsCiphertextIn* source = sourceOf(bio);
    if (source == nullptr || data == nullptr || length < 0) return -1;
    source->append(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
    return length;
}

// Like a memory BIO: nothing to read asks the TLS object to retry with more input.
int sourceRead(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    TlsCiphertextIn* source = sourceOf(bio);
    if (source == nullptr || out == nullptr || length <= 0) return 0;
    const size_t n = source->read(reinterpret_cast<uint8_t*>(out), static_cast<size_t>(length));
    if (n == 0) {
        // The retry flag is what makes SSL_get_error report SSL_ERROR_WANT_READ. Without it a
        // record that is still incomplete would look like a broken connection to handshake and the
        // decrypt methods.
        BIO_set_retry_read(bio);
        return -1;
    }
    return static_cast<int>(n);
}

// Answers the few queries this BIO supports; 0 tells OpenSSL that a command is not handled. The
// pending count is capped because long can be narrower than size_t.
long sourceCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
    TlsCiphertextIn* source = sourceOf(bio);
    if (source == nullptr) return 0;
    switch (cmd) {
        case BIO_CTRL_PENDING:
            return static_cast<long>(std::min<size_t>(source->pending(), LONG_MAX));
        case BIO_CTRL_EOF:
            return source->empty() ? 1 : 0;
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

int sourceCreate(BIO* bio) {
    // BIO_read and BIO_write refuse a BIO whose init flag is not set. The data pointer follows
    // later, in initImpl.
    BIO_set_init(bio, 1);
    return 1;
}

int sourceDestroy(BIO* bio) {
    // Drops the pointer without deleting the source, which belongs to SslWrapper::mCiphertextIn
    // and outlives the BIO.
    BIO_set_data(bio, nullptr);
    return 1;
}

// Made once, kept for the life of the process.
const BIO_METHOD* ciphertextInMethod() {
    // A function-local static is initialised once even when several threads arrive together. If a
    // step fails the result is null, which initImpl turns into a failed init.
    static const BIO_METHOD* const method = [] {
        const int index = BIO_get_new_index();
        BIO_METHOD* m =
            index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "vesk ciphertext in");
        if (m != nullptr &&
            (BIO_meth_set_write(m, sourceWrite) != 1 || BIO_meth_set_read(m, sourceRead) != 1 ||
             BIO_meth_set_ctrl(m, sourceCtrl) != 1 || BIO_meth_set_create(m, sourceCreate) != 1 ||
             BIO_meth_set_destroy(m, sourceDestroy) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

}  // namespace

// Creates no TLS object; the null pointers make the other methods refuse until an init succeeds.
// The ciphertext source is made here once and reused by later inits, so the raw pointer in the
// read BIO stays valid.
SslWrapper::SslWrapper()
    : mAllowExpired(true),
      mVerificationTime(0),
      mUseVerificationTime(false),
      mExpectedOrganisation(kDefaultPeerOrganisation),
      mCiphertextIn(new TlsCiphertextIn),
      mReadBio(nullptr),
      mWriteBio(nullptr),
      mCtx(nullptr),
      mSsl(nullptr),
      mStore(nullptr) {}

// Takes no lock, so no other thread may still be inside a method. The body runs before the members
// are destroyed, so mCiphertextIn still exists while SSL_free destroys the BIO that points to it.
// The free functions accept null, so this also works without an init.
SslWrapper::~SslWrapper() {
    X509_STORE_free(mStore);
    SSL_free(mSsl);
    SSL_CTX_free(mCtx);
    mPrivateKey.reset();
    mClientCert.reset();
    mRootCert.reset();
}

// Returns to the state before init and can be repeated, since each pointer is nulled after its
// release. The BIO pointers are only forgotten here: freeing them as well would be a double free.
void SslWrapper::freeTlsObjects() {
    X509_STORE_free(mStore);
    mStore = nullptr;
    SSL_free(mSsl);  // Frees both BIOs once attached.
    mSsl = nullptr;
    mReadBio = nullptr;
    mWriteBio = nullptr;
    mCiphertextIn->clear();
    SSL_CTX_free(mCtx);
    mCtx = nullptr;
}

bool SslWrapper::init(const std::string& rootCert, const std::string& clientCert,
                      const std::string& privateKey) {
    return initImpl(rootCert, clientCert, privateKey, SslModeClient);
}

bool SslWrapper::initAsTestServer(const std::string& rootCert, const std::string& clientCert,
                                  const std::string& privateKey) {
    return initImpl(rootCert, clientCert, privateKey, SslModeServer);
}

// Leaves the TLS objects in place; they are released by the next init or the destructor.
void SslWrapper::shutdown() {}

// Builds a fresh connection from three PEM strings, dropping any earlier one first, so it can be
// called again for a new link. The lock is held throughout, which initCertificateStore and
// freeTlsObjects rely on.
bool SslWrapper::initImpl(const std::string& rootCert, const std::string& clientCert,
                          const std::string& privateKey, SslMode mode) {
    std::lock_guard<std::mutex> hold(mLock);
    // A failed init leaves no TLS object behind, so no handshake can run on a
    // half-configured connection.
    auto fail = [this](const char* line) {
        veskLog("%s", line);
        freeTlsObjects();
        // Errors left on this thread's queue would otherwise distort a later SSL_get_error.
        ERR_clear_error();
        return false;
    };

    veskLog("OpenSSL is the SSL implementation used in the receiver-lib.");
    freeTlsObjects();
    if (RAND_status() != 1) return fail("No /dev/urandom - Must seed RNG manually.");

    // The results are not tested here but where they are first used: the certificate and key just
    // below, the root in initCertificateStore.
    mRootCert = VeskUtil::ReadPemCertificate(rootCert);
    mClientCert = VeskUtil::ReadPemCertificate(clientCert);
    mPrivateKey = VeskUtil::ReadPrivateKey(privateKey);

    mCtx = SSL_CTX_new(mode == SslModeServer ? TLS_server_method() : TLS_client_method());
    if (mCtx == nullptr) return fail("Failed to allocate SSL_CTX.");
    if (!mClientCert || SSL_CTX_use_certificate(mCtx, mClientCert.get()) != 1) {
        return fail("Failed to set client certificate.");
    }
    if (!mPrivateKey || SSL_CTX_use_PrivateKey(mCtx, mPrivateKey.get()) != 1) {
        return fail("Failed to set private key.");
    }
    // A peer that offers nothing newer than TLS 1.1 fails in the handshake.
    if (SSL_CTX_set_min_proto_version(mCtx, TLS1_2_VERSION) != 1) {
        return fail("Failed to set minimum TLS protocol version.");
    }
    long options = SSL_OP_NO_COMPRESSION;
#ifdef SSL_OP_NO_RENEGOTIATION
    options |= SSL_OP_NO_RENEGOTIATION;
#endif
    SSL_CTX_set_options(mCtx, options);

    mSsl = SSL_new(mCtx);
    if (mSsl == nullptr) return fail("Failed to allocate SSL.");
    // Catches a certificate and key that do not belong together now, rather than in the middle of
    // a handshake.
    if (SSL_check_private_key(mSsl) != 1) return fail("SSL check private key failed!");

    const BIO_METHOD* readMethod = ciphertextInMethod();
    BIO* readBio = readMethod != nullptr ? BIO_new(readMethod) : nullptr;
    if (readBio == nullptr) return fail("Failed to allocate read bio.");
    BIO_set_data(readBio, mCiphertextIn.get());
    BIO* writeBio = BIO_new(BIO_s_mem());
    if (writeBio == nullptr) {
        // Nothing owns the read BIO before SSL_set_bio, so it has to be freed by hand on this
        // path.
        BIO_free(readBio);
        return fail("Failed to allocate write bio.");
    }
    // The TLS object owns both BIOs from here on. The members are set only afterwards, so a
    // non-null mReadBio or mWriteBio is one that SSL_free will release.
    SSL_set_bio(mSsl, readBio, writeBio);
    mReadBio = readBio;
    mWriteBio = writeBio;
    // The role must be chosen before the first handshake call; SSL_do_handshake fails on a
    // connection without one.
    if (mode == SslModeServer) {
        SSL_set_accept_state(mSsl);
    } else {
        SSL_set_connect_state(mSsl);
    }
    return initCertificateStore();
}

// Last step of init. The root is not needed for the handshake but for verifyPeer, and a missing
// one fails init as a whole. The store takes its own reference to the certificate, so mRootCert
// and mStore can be released independently.
bool SslWrapper::initCertificateStore() {
    X509_STORE_free(mStore);
    mStore = X509_STORE_new();
    if (mStore == nullptr) {
        veskLog("Failed to allocate x509 store.");
        freeTlsObjects();
        return false;
    }
    if (!mRootCert || X509_STORE_add_cert(mStore, mRootCert.get()) != 1) {
        veskLog("Failed to add root certificate.");
        freeTlsObjects();
        ERR_clear_error();
        return false;
    }
    X509_STORE_set_flags(mStore, 0);
    return true;
}

// Performs one step: feeds the peer's bytes, advances the handshake and collects what must be
// sent. A client starts with no data, which produces its first message. `out` is left untouched
// when there is nothing to send, so the caller should pass it in empty.
int SslWrapper::handshake(const void* data, unsigned int length, IoBuffer* out) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mSsl == nullptr || mReadBio == nullptr || mWriteBio == nullptr || out == nullptr) {
        veskLog("SslWrapper::Init must be called before handshake.");
        return -1;
    }
    if (data != nullptr && length > 0) {
        if (length > static_cast<unsigned int>(INT_MAX) ||
            BIO_write(mReadBio, data, static_cast<int>(length)) != static_cast<int>(length)) {
            veskLog("Failed to write data to the read bio!");
            return -1;
        }
    }

    clearErrorQueue();
    const int ret = SSL_do_handshake(mSsl);
    const int err = SSL_get_error(mSsl, ret);
    veskLog("ssl state=%s %d", SSL_state_string_long(mSsl), ret);

    if (ret == 1 || (ret < 0 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE))) {
        // Output is collected after completion too, because the side that finishes may still have
        // a last message the peer is waiting for.
        const size_t pending = BIO_ctrl_pending(mWriteBio);
        if (pending > 0) {
            // The total must fit an int, so at most 2147483645 bytes may be pending next to the
            // two prefix bytes.
            if (pending > static_cast<size_t>(INT_MAX) - sizeof(kEncapsulatedSslType)) {
                veskLog("Failed to read from encryption pipeline.");
                return -1;
            }
            // With 500 bytes pending the buffer gets 502, and the TLS bytes start at index 2.
            out->reset(static_cast<unsigned int>(pending + sizeof(kEncapsulatedSslType)));
            out->data[0] = kEncapsulatedSslType[0];
            out->data[1] = kEncapsulatedSslType[1];
            int n = BIO_read(mWriteBio, out->data + sizeof(kEncapsulatedSslType),
                             static_cast<int>(pending));
            if (n != static_cast<int>(pending)) {
                veskLog("Failed to read from encryption pipeline.");
                // Empties the buffer so that a partly filled message cannot be sent.
                out->reset(0);
                return -1;
            }
        }
        if (ret == 1) {
            const SSL_CIPHER* cipher = SSL_get_current_cipher(mSsl);
            veskLog("SSL version=%s Cipher name=%s", SSL_get_version(mSsl),
                    cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "(none)");
            return 1;
        }
        return ret;
    }
    logErrorQueue();
    return ret;
}

// Checks in order that the handshake is finished, that the organisation name matches and that the
// chain leads to the root in mStore. The two date errors get their own status; every other failure
// is reported as a plain authentication failure.
int SslWrapper::verifyPeer() {
    std::lock_guard<std::mutex> hold(mLock);
    const int authFailure = vesk::STATUS_AUTHENTICATION_FAILURE;
    if (mSsl == nullptr || mStore == nullptr || !SSL_is_init_finished(mSsl)) return authFailure;

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    VeskUtil::X509Ptr peer(SSL_get1_peer_certificate(mSsl));
#else
    VeskUtil::X509Ptr peer(SSL_get_peer_certificate(mSsl));
#endif
    if (!VeskUtil::VerifyCertificateName(peer.get(), mExpectedOrganisation)) return authFailure;

    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The chain sent by the peer is borrowed from the TLS object and must not be freed. It only
    // supplies candidate intermediates; trust comes from mStore.
    if (ctx == nullptr ||
        X509_STORE_CTX_init(ctx, mStore, peer.get(), SSL_get_peer_cert_chain(mSsl)) != 1) {
        X509_STORE_CTX_free(ctx);
        ERR_clear_error();
        return authFailure;
    }
    // Without this call the chain's dates are checked against the system clock.
    if (mUseVerificationTime) {
        X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(mVerificationTime));
    }
    X509_STORE_CTX_set_verify_cb(ctx, verify_callback);
    // Read by verify_callback while X509_verify_cert runs below.
    const bool allowExpired = mAllowExpired.load();
    const int index = VeskUtil::AllowExpiredExDataIndex();
    // The context stores the address of the local allowExpired, so it must be freed before this
    // method returns. Being a copy, the value stays the same during the check even if
    // setAllowExpired runs meanwhile.
    if (index < 0 ||
        X509_STORE_CTX_set_ex_data(ctx, index, const_cast<bool*>(&allowExpired)) != 1) {
        X509_STORE_CTX_free(ctx);
        ERR_clear_error();
        return authFailure;
    }

    const int result = X509_verify_cert(ctx);
    if (result == 1) {
        veskLog("Verify returned 1 (OK)");
        X509_STORE_CTX_free(ctx);
        return vesk::STATUS_SUCCESS;
    }
    // The error code lives in the context and has to be read before the context is freed.
    const int code = X509_STORE_CTX_get_error(ctx);
    veskLog("Verify returned %d: %s", result, X509_verify_cert_error_string(code));
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();
    switch (code) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return vesk::STATUS_AUTHENTICATION_FAILURE_CERT_NOT_YET_VALID;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return vesk::STATUS_AUTHENTICATION_FAILURE_CERT_EXPIRED;
        default:
            return authFailure;
    }
}

// Returns all ciphertext now waiting, including what earlier calls left, for the caller to fetch
// with encryptionPipelineDequeue. With TLS 1.3 and AES-GCM, 100 bytes become 5 + 100 + 1 + 16 =
// 122; a second such call without a dequeue between them returns 244.
int SslWrapper::encryptionPipelineEnqueue(void* data, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mSsl == nullptr || mWriteBio == nullptr || data == nullptr || length == 0 ||
        length > static_cast<unsigned int>(INT_MAX)) {
        veskLog("Failed to write data to ssl_!");
        return -1;
    }
    clearErrorQueue();
    const int n = SSL_write(mSsl, data, static_cast<int>(length));
    // The memory BIO takes whatever it is given, so a short count is a failure and not a reason to
    // retry.
    if (n != static_cast<int>(length)) {
        veskLog("Failed to write data to ssl_!");
        ERR_clear_error();
        return -1;
    }
    const size_t pending = BIO_ctrl_pending(mWriteBio);
    return pending > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(pending);
}

// Ciphertext that does not fit stays in the write BIO for the next call. Reading when nothing
// waits gives -1, so ask for no more rounds than the count from encryptionPipelineEnqueue calls
// for.
int SslWrapper::encryptionPipelineDequeue(void* out, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mWriteBio == nullptr || out == nullptr) {
        veskLog("Failed to read from encryption pipeline.");
        return -1;
    }
    if (length == 0) return 0;
    const int n = BIO_read(mWriteBio, out, clampLength(length));
    if (n < 0) veskLog("Failed to read from encryption pipeline.");
    return n;
}

// Only stores the bytes; decryption, and so any error in them, shows up in the later read.
bool SslWrapper::decryptionPipelineEnqueue(void* data, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mReadBio == nullptr || (data == nullptr && length > 0) ||
        length > static_cast<unsigned int>(INT_MAX)) {
        veskLog("Failed to write data to the read bio!");
        return false;
    }
    if (length == 0) return true;
    if (BIO_write(mReadBio, data, static_cast<int>(length)) != static_cast<int>(length)) {
        veskLog("Failed to write data to the read bio!");
        return false;
    }
    return true;
}

// One call returns data from at most one record, so it is repeated until it gives 0, which here
// means that more ciphertext is needed.
int SslWrapper::decryptionPipelineDequeue(void* out, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mSsl == nullptr || out == nullptr) {
        veskLog("Error from SSL_read (ret=%d, sslErr=%d):", -1, SSL_ERROR_SSL);
        return -1;
    }
    if (length == 0) return 0;
    clearErrorQueue();
    const int n = SSL_read(mSsl, out, clampLength(length));
    if (n > 0) return n;
    const int err = SSL_get_error(mSsl, n);
    if (n < 0 && err == SSL_ERROR_WANT_READ) return 0;
    // 0 is the peer's close_notify (or a fatal error): nothing more can be
    // decrypted on this connection.
    veskLog("Error from SSL_read (ret=%d, sslErr=%d):", n, err);
    logErrorQueue();
    return -1;
}

// Decrypts every complete record of a frame in one pass and returns the plaintext length, or one
// of the kDecrypt codes. Two records holding 100 and 50 bytes take two SSL_read calls and return
// 150. A result of 0 is no error: the frame may have held just part of a record.
int SslWrapper::decryptFrame(void* data, unsigned int length, void* out, unsigned int room) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mSsl == nullptr || mReadBio == nullptr || (data == nullptr && length > 0) ||
        length > static_cast<unsigned int>(INT_MAX)) {
        veskLog("Failed to write data to the read bio!");
        return kDecryptRefused;
    }
    const uint8_t* const bytes = static_cast<const uint8_t*>(data);
    uint8_t* const plain = static_cast<uint8_t*>(out);
    const unsigned int size = std::min(room, static_cast<unsigned int>(INT_MAX));
    // Plaintext written over the frame lands only on ciphertext already read, unless
    // records that began before this frame are still to be finished: then the frame is
    // read from a copy.
    if (mCiphertextIn->empty() && SSL_has_pending(mSsl) == 0) {
        mCiphertextIn->lend(bytes, length);
    } else {
        // Example: 900 bytes of a 1000-byte record came earlier and this frame brings the last
        // 100. Its plaintext is far longer than those 100 bytes, so written over the frame it
        // would destroy the records that follow.
        mCiphertextIn->append(bytes, length);
    }
    unsigned int produced = 0;
    int result;
    for (;;) {
        const unsigned int left = size - produced;
        // Reached when the room is full but input remains: a room of 100 for 150 bytes of
        // plaintext ends here after the first 100. A room of 0 ends here at once.
        if (left == 0) {
            result = kDecryptTooLong;
            break;
        }
        clearErrorQueue();
        const int n = SSL_read(mSsl, plain + produced, static_cast<int>(left));
        if (n > 0) {
            // The bound keeps produced at or below size, so the subtraction for `left` cannot
            // wrap.
            produced += std::min(static_cast<unsigned int>(n), left);
            // Every byte read and nothing buffered: the next read could only ask for more
            // (also when the plaintext filled the room exactly).
            if (mCiphertextIn->empty() && SSL_has_pending(mSsl) == 0) {
                result = static_cast<int>(produced);
                break;
            }
            continue;
        }
        const int err = SSL_get_error(mSsl, n);
        if (n < 0 && err == SSL_ERROR_WANT_READ) {
            // The frame ended inside a record. What was finished is returned, and the rest of that
            // record completes with a later frame.
            result = static_cast<int>(produced);
            break;
        }
        veskLog("Error from SSL_read (ret=%d, sslErr=%d):", n, err);
        logErrorQueue();
        result = kDecryptFailed;
        break;
    }
    // Every way out of the loop breaks to this line. Returning earlier would leave the source
    // pointing into the caller's buffer.
    mCiphertextIn->returnLent();
    return result;
}

// A separate flag marks the time as set, so that 0 remains a usable time. It takes effect at the
// next verifyPeer.
void SslWrapper::setVerificationTime(time_t t) {
    std::lock_guard<std::mutex> hold(mLock);
    mVerificationTime = static_cast<int64_t>(t);
    mUseVerificationTime = true;
}

// Tells the negotiated version once the handshake is done, for example 0x0304 for TLS 1.3; 0 means
// there is no TLS object.
int SslWrapper::getProtocolVersion() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mSsl != nullptr ? SSL_version(mSsl) : 0;
}

// Atomic rather than locked, so the call does not wait for a TLS operation in progress.
void SslWrapper::setAllowExpired(bool allow) { mAllowExpired.store(allow); }

bool SslWrapper::allowExpired() const { return mAllowExpired.load(); }

bool SslWrapper::setExpectedOrganisationName(const std::string& name) {
    // The limit is exclusive: 19 bytes pass, 20 are refused.
    if (name.empty() || name.size() >= kMaxOrganisationLength ||
        name.find('\0') != std::string::npos) {
        return false;
    }
    std::lock_guard<std::mutex> hold(mLock);
    mExpectedOrganisation = name;
    return true;
}

std::string SslWrapper::expectedOrganisationName() const {
    // The copy is made under the lock, so a concurrent setter cannot change the string while it is
    // being read.
    std::lock_guard<std::mutex> hold(mLock);
    return mExpectedOrganisation;
}

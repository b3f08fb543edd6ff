/*
 * Reads certificates and private keys from PEM text with OpenSSL, checks a peer certificate's
 * organisation name, and supplies the chain verification callback and the error queue logging.
 * Both readers go through a read-only memory BIO and hand back owning pointers. The callback finds
 * its allow-expired flag through the ex-data slot of AllowExpiredExDataIndex, so the code that
 * sets up a verification must store the flag's pointer under that same index.
 */
#include "VeskUtilPem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>

#include "VeskLog.h"

namespace {

// Exclusive limit: 19 bytes is the longest name that can match.
constexpr size_t kMaxOrganisationLength = 20;

// Refuses to prompt for a pass phrase: an encrypted key simply does not load.
int noPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return 0; }

struct BioDeleter {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads from `text` without copying it, so the string must outlive the BIO. OpenSSL takes
// the length as an int, hence the refusal of longer text.
BioPtr readOnlyBio(const std::string& text) {
    if (text.size() > static_cast<size_t>(INT_MAX)) return BioPtr();
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

namespace VeskUtil {

X509Ptr ReadPemCertificate(const std::string& pem) {
    BioPtr bio = readOnlyBio(pem);
    if (!bio) return X509Ptr();
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    // Drops the entries of the failed parse, which a later OpenSSL call on this thread could
    // otherwise mistake for its own error.
    if (!cert) ERR_clear_error();
    return cert;
}

EvpPkeyPtr ReadPrivateKey(const std::string& pem) {
    BioPtr bio = readOnlyBio(pem);
    if (!bio) return EvpPkeyPtr();
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) ERR_clear_error();
    return key;
}

bool VerifyCertificateName(X509* cert, const std::string& expected) {
    if (cert == nullptr) return false;
    X509_NAME* subject = X509_get_subject_name(cert);
    const ASN1_STRING* value = nullptr;
    // Searching from -1 finds the first organisation entry; later ones are not looked at.
    int index = subject ? X509_NAME_get_index_by_NID(subject, NID_organizationName, -1) : -1;
    if (index >= 0) value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    int length = value ? ASN1_STRING_length(value) : 0;
    if ((length > 0 && static_cast<size_t>(length) >= kMaxOrganisationLength) ||
        expected.size() >= kMaxOrganisationLength) {
        veskLog("Peer certificate organization name length too long");
        return false;
    }
    if (length <= 0) {
        veskLog("Invalid peer certificate: organization name not found");
        return false;
    }
    // The explicit length keeps bytes after an embedded NUL, so "Org\0x" cannot pass for "Org".
    std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(length));
    if (name.find('\0') == std::string::npos && name == expected) return true;
    veskLog("Invalid peer certificate: organization name is %s", EscapeForLog(name).c_str());
    return false;
}

int AllowExpiredExDataIndex() {
    // The slot is requested once, on the first call, and the result is kept, even a -1.
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace VeskUtil

int verify_callback(int ok, X509_STORE_CTX* ctx) {
    if (ok) return ok;
    switch (X509_STORE_CTX_get_error(ctx)) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
            veskLog("Ignoring the not yet valid certificate error");
            return 1;
        case X509_V_ERR_CERT_HAS_EXPIRED: {
            int index = VeskUtil::AllowExpiredExDataIndex();
            const bool* allowExpired =
                index >= 0 ? static_cast<const bool*>(X509_STORE_CTX_get_ex_data(ctx, index))
                           : nullptr;
            // A missing slot or an unset pointer counts as "not allowed", so the expired
            // certificate stays rejected.
            if (allowExpired != nullptr && *allowExpired) {
                veskLog("Ignoring the expired certificate error according to verify settings");
                return 1;
            }
            return ok;
        }
        default:
            return ok;
    }
}

// Runs once per queue entry. The trailing newline is stripped because veskLog appends its own, and
// the positive result asks OpenSSL to go on to the next entry.
int logErrorQueueCallback(const char* str, size_t len, void* /*u*/) {
    std::string line(str, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    veskLog("  %s", VeskUtil::EscapeForLog(line).c_str());
    return 1;
}

void logErrorQueue() {
    veskLog("SSL error queue:");
    ERR_print_errors_cb(logErrorQueueCallback, nullptr);
    ERR_clear_error();
}

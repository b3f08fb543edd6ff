#include "PreparedLink.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "FileUtil.h"
#include "SslWrapper.h"
#include "VeskLog.h"

namespace libmiravo {

namespace {

constexpr size_t kMaxPemBytes = 1 << 20;

// Overwrites a secret before its memory is given back.
void wipe(std::string* secret) {
    volatile char* bytes = &(*secret)[0];
    for (size_t i = 0; i < secret->size(); ++i) bytes[i] = 0;
    secret->clear();
}

}  // namespace

bool readPemFile(const char* what, const std::string& path, bool secret, std::string* out) {
    out->clear();
    if (path.empty()) {
        veskLog("TLS %s: no file configured", what);
        return false;
    }
    const FileRead read = readRegularFile(path, kMaxPemBytes, out);
    switch (read.outcome) {
        case FileRead::kCannotOpen:
            veskLog("TLS %s: cannot open %s: %s", what, path.c_str(), std::strerror(read.error));
            return false;
        case FileRead::kNotRegular:
        case FileRead::kTooLarge:
            veskLog("TLS %s: %s is not a regular file of at most 1 MiB", what, path.c_str());
            return false;
        case FileRead::kRead:
        case FileRead::kReadFailed:
            break;
    }
    if (secret && (read.mode & (S_IRWXG | S_IRWXO)) != 0) {
        veskLog("TLS %s: warning: %s is accessible to group or others (mode %03o)", what,
                path.c_str(), static_cast<unsigned int>(read.mode & 0777));
    }
    if (read.outcome == FileRead::kReadFailed) {
        veskLog("TLS %s: reading %s failed: %s", what, path.c_str(), std::strerror(read.error));
        return false;
    }
    veskLog("TLS %s: loaded %s", what, path.c_str());
    return true;
}

PreparedLink::PreparedLink() = default;

PreparedLink::~PreparedLink() = default;

std::unique_ptr<PreparedLink> PreparedLink::prepare(const MiravoSettings& s) {
    std::unique_ptr<PreparedLink> link(new PreparedLink);
    std::unique_ptr<SslWrapper> ssl(new SslWrapper());
    if (!ssl->setExpectedOrganisationName(s.mPeerOrganization)) {
        link->outcome = Outcome::kOrganisationRefused;
        return link;
    }
    ssl->setAllowExpired(s.mAcceptExpiredPeerCert);

    std::string root, cert, key;
    bool loaded = readPemFile("root certificate", s.mRootCertFile, false, &root);
    loaded = readPemFile("client certificate", s.mClientCertFile, false, &cert) && loaded;
    loaded = readPemFile("private key", s.mPrivateKeyFile, true, &key) && loaded;
    if (loaded) {
        link->outcome = ssl->init(root, cert, key) ? Outcome::kReady : Outcome::kCredentialsRefused;
    }
    wipe(&key);
    link->tls = std::move(ssl);
    return link;
}

}  // namespace libmiravo

#pragma once

#include <memory>
#include <string>

#include "MiravoSettings.h"

class SslWrapper;

namespace libmiravo {

// What of a connection needs no socket, made while the run waits for the phone: the
// credentials read from their files and a TLS wrapper initialised with them (context, TLS
// object, certificate store), so that the accepted phone goes straight to the version
// exchange. Used by one connection; the private key lives only inside the wrapper.
struct PreparedLink {
    PreparedLink();
    ~PreparedLink();
    PreparedLink(const PreparedLink&) = delete;
    PreparedLink& operator=(const PreparedLink&) = delete;

    // Reads the credential files named by `settings` and initialises the wrapper with
    // them. Logs each file's outcome; the verdict is for Sink::init to report.
    static std::unique_ptr<PreparedLink> prepare(const MiravoSettings& settings);

    enum class Outcome {
        kReady,                // The three files were read and the TLS layer took them.
        kOrganisationRefused,  // The peer organisation setting was not taken.
        kCredentialsMissing,   // A file could not be read.
        kCredentialsRefused,   // The TLS layer did not take what was read.
    };

    Outcome outcome = Outcome::kCredentialsMissing;
    std::unique_ptr<SslWrapper> tls;  // Null when the organisation setting was refused.
};

// The whole PEM file `path` into `out`; logs the path and the outcome, never the content.
bool readPemFile(const char* what, const std::string& path, bool secret, std::string* out);

}  // namespace libmiravo

#pragma once

#include <string>

namespace testphone {

// A fresh EC P-256 key and a self-signed certificate with the given organisation: the
// right name on a certificate that chains to no configured root.
bool makeSelfSignedCertificate(const std::string& organisation, std::string* certPem,
                               std::string* keyPem);

}  // namespace testphone

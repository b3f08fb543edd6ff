#pragma once

#include <string>

// Certificates and keys made at run time with OpenSSL (EC P-256, SHA-256),
// all as PEM text. Nothing here is ever written to the source tree.

struct TestCredential {
    std::string certPem;  // Leaf first, then any intermediates.
    std::string keyPem;   // Unencrypted private key of the leaf.
};

struct TestCertSet {
    std::string rootCertPem;        // Trust anchor of everything below.
    std::string rootKeyPem;
    std::string otherRootCertPem;   // Unrelated root (signs phoneOtherRoot).
    std::string ed25519KeyPem;      // Key of another type, matching no certificate here.

    TestCredential headUnit;         // Client certificate, organisation "Vesk Head Unit".
    TestCredential phone;            // Organisation "Vesk Phone".
    TestCredential phoneIntermediate;  // "Vesk Phone" signed by an intermediate CA; chain in certPem.
    TestCredential phoneWrongOrg;    // Organisation "Vesk Phono" (same length, other bytes).
    TestCredential phoneLongOrg;     // 20-character organisation.
    TestCredential phoneNoOrg;       // Subject without organisation.
    TestCredential phoneNulOrg;      // Organisation "Vesk Phone\0evil" (embedded NUL).
    TestCredential phoneOtherRoot;   // "Vesk Phone" signed by otherRoot.
    TestCredential phoneExpired;     // Valid from now-10d to now-1d.
    TestCredential phoneNotYetValid; // Valid from now+1d to now+10d.
};

// The process-wide set, generated on first use (thread-safe).
const TestCertSet& testCerts();

// Private key of `cred` re-encoded as PEM encrypted with `passphrase`.
std::string encryptKeyPem(const std::string& keyPem, const std::string& passphrase);

// Paths written by writeCredentialFiles.
struct CredentialFiles {
    std::string rootCertPath;   // <dir>/root.pem
    std::string certPath;       // <dir>/cert.pem
    std::string keyPath;        // <dir>/key.pem
};

// Writes root certificate, certificate (chain) and key as PEM files into `dir`
// (created when missing). Returns false on any I/O failure.
bool writeCredentialFiles(const std::string& dir, const std::string& rootCertPem,
                          const TestCredential& cred, CredentialFiles* files = nullptr);

// Reads a whole file; empty on failure.
std::string readTextFile(const std::string& path);

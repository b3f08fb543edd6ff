/*
 * Writes the credential files first, because the defaults file names their paths, then the
 * defaults file itself. The user file only gets a path here.
 */
#include "MiravoFiles.h"

#include <sys/stat.h>

#include "TestCerts.h"

MiravoFiles::MiravoFiles(const std::string& extra) {
    CredentialFiles creds;
    writeCredentialFiles(mDir.file("creds"), testCerts().rootCertPem, testCerts().headUnit, &creds);
    chmod(creds.keyPath.c_str(), 0600);
    mDefaults = mDir.file("defaults.ini");
    mUser = mDir.file("user/user.ini");
    // The extra text lands behind the [Debug] section, so keys without a section header of their
    // own belong to that section.
    TempDir::write(mDefaults, "[HuConfig]\naccessoryPort = 0\nprivateKeyFile = " + creds.keyPath +
                                  "\nclientCertFile = " + creds.certPath +
                                  "\nrootCertFile = " + creds.rootCertPath +
                                  "\nhostapdConfPath = " + mDir.file("hostapd.conf") +
                                  "\n[Debug]\nmarkerFolder = " + mDir.path() + "\n" + extra);
}

#pragma once

#include <string>

#include "TempDir.h"

// Configuration files for the whole library in a fresh folder: the head unit's credentials
// as PEM files (key readable by the owner only), a free accessory port, markers in the folder.
class MiravoFiles {
public:
    // `extra` is appended to the defaults file (more sections or keys).
    explicit MiravoFiles(const std::string& extra = "");
    const std::string& defaultsPath() const { return mDefaults; }
    const std::string& userPath() const { return mUser; }
    std::string file(const std::string& name) const { return mDir.file(name); }

private:
    TempDir mDir;
    std::string mDefaults;
    std::string mUser;
};

#pragma once

#include <string>

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    // path() + "/" + name.
    std::string file(const std::string& name) const { return mPath + "/" + name; }

    // Writes `content` to the file `path` (replacing it); false on failure.
    static bool write(const std::string& path, const std::string& content);
    // The whole file; empty when it cannot be read.
    static std::string read(const std::string& path);
    static bool exists(const std::string& path);

private:
    std::string mPath;  // Empty when creation failed.
};

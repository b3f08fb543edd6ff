/*
 * Makes a uniquely named folder for a test and deletes the whole tree on destruction, with small
 * static helpers for files at any path.
 */
#include "TempDir.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    // Returning 0 keeps the walk going even if an entry could not be removed.
    return 0;
}

}  // namespace

TempDir::TempDir() {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/vesk-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) mPath = pattern;
}

TempDir::~TempDir() {
    // FTW_DEPTH visits contents before their folder, which must be empty to be removed; FTW_PHYS
    // removes links without following them.
    if (!mPath.empty()) nftw(mPath.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool TempDir::write(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string TempDir::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool TempDir::exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

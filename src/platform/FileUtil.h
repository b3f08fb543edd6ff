#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace libmiravo {

// Creates every missing folder leading to the file `path` (not the file itself), mode 0755.
// True when all of them exist afterwards; a path without a folder part is true at once.
bool mkdirByFilePath(const std::string& path);

// How reading a whole file went.
struct FileRead {
    enum Outcome { kRead, kCannotOpen, kNotRegular, kTooLarge, kReadFailed };
    Outcome outcome = kCannotOpen;
    int error = 0;    // errno of kCannotOpen and kReadFailed.
    mode_t mode = 0;  // The file's mode once it was opened.
};

// The regular file `path`, whole, into `out` (cleared unless the outcome is kRead); more than
// `maxBytes` is kTooLarge.
FileRead readRegularFile(const std::string& path, size_t maxBytes, std::string* out);

}  // namespace libmiravo

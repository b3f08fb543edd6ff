#pragma once

#include <string>

namespace libmiravo {

// Creates every missing folder leading to the file `path` (not the file itself), mode 0755.
// True when all of them exist afterwards; a path without a folder part is true at once.
bool mkdirByFilePath(const std::string& path);

}  // namespace libmiravo

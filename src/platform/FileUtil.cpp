#include "FileUtil.h"

#include <sys/stat.h>

#include <cerrno>

namespace libmiravo {

bool mkdirByFilePath(const std::string& path) {
    size_t end = path.rfind('/');
    if (end == std::string::npos || end == 0) return true;
    std::string folder;
    size_t at = 0;
    while (at < end) {
        size_t next = path.find('/', at + 1);
        if (next == std::string::npos || next > end) next = end;
        folder = path.substr(0, next);
        at = next;
        if (folder.empty() || folder.back() == '/') continue;  // Leading or doubled slash.
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat info;
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace libmiravo

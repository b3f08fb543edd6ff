/*
 * Creates the folder chain above a file and reads whole regular files up to a size limit. The two
 * functions share no state and report failure through their results. Folders are made from the top
 * level down; reading checks the opened descriptor first, then copies in chunks of at most 4096
 * bytes.
 */
#include "FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace libmiravo {

// For /a/b/c.txt the last slash is at 4, so /a and then /a/b are created and c.txt is left alone.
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
    // mkdir also gives EEXIST for a plain file of that name, so this check is what proves a folder
    // is there.
    struct stat info;
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

FileRead readRegularFile(const std::string& path, size_t maxBytes, std::string* out) {
    FileRead result;
    out->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result.outcome = FileRead::kNotRegular;
    } else if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
        result.outcome = FileRead::kTooLarge;
    } else {
        result.outcome = FileRead::kRead;
    }
    result.mode = info.st_mode;
    char chunk[4096];
    while (result.outcome == FileRead::kRead) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.outcome = FileRead::kReadFailed;
            result.error = errno;
        } else if (n == 0) {
            break;
        } else if (out->size() + static_cast<size_t>(n) > maxBytes) {
            result.outcome = FileRead::kTooLarge;  // It grew while being read.
        } else {
            out->append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    if (result.outcome != FileRead::kRead) out->clear();
    return result;
}

}  // namespace libmiravo

// Why a file cannot be opened for reading: the open tried again, without
// waiting, to learn the errno value.
#include "common/open_failure.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/posix_file.hpp"

namespace quorvel {

int open_for_reading_error(const std::string& path) {
    if (path.empty()) return ENOENT;
    if (!usable_path(path)) return EINVAL;
    FileDescriptor file(open_file(path, O_RDONLY | O_NONBLOCK));
    if (!file.is_open()) return errno;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? EISDIR : 0;
}

}  // namespace quorvel

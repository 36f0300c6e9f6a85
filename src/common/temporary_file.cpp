// Temporary files for replacing a file by rename: unnamed while written where
// the platform allows, named just before the rename.
#include "common/temporary_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace quorvel {

namespace {

// Names tried for the temporary file before giving up.
constexpr int kTemporaryNameAttempts = 100;

// A fresh hidden name beside `name` in `directory`, short enough for any file
// system whatever the target's length.
std::string temporary_name(const std::string& directory, const std::string& name) {
    static std::atomic<uint64_t> counter{0};
    const auto tick = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, "%lx-%llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(tick ^ (counter.fetch_add(1) << 40)));
    return directory + "/." + name.substr(0, 64) + ".tmp-" + suffix;
}

#ifdef O_TMPFILE
// The name under which the process reaches an open descriptor's file.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
#endif

}  // namespace

TemporaryFile::TemporaryFile(std::string directory, std::string name, mode_t permissions)
    : directory_(std::move(directory)), name_(std::move(name)), fd_(create(permissions)) {}

TemporaryFile::~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

bool TemporaryFile::give_name() {
    if (!path_.empty()) return true;
#ifdef O_TMPFILE
    const std::string from = descriptor_path(fd_.get());
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const std::string to = temporary_name(directory_, name_);
        int linked = ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno != EEXIST) {
            // The descriptor itself, where the process may link it so.
            linked = ::linkat(fd_.get(), "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH);
        }
        if (linked == 0) {
            path_ = to;
            return true;
        }
        if (errno != EEXIST) return false;
    }
#endif
    errno = EEXIST;
    return false;
}

bool TemporaryFile::rename_over(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    return true;
}

int TemporaryFile::create(mode_t permissions) {
#ifdef O_TMPFILE
    const int unnamed = open_file(directory_, O_TMPFILE | O_RDWR, {}, permissions);
    if (unnamed >= 0) {
        if (::access(descriptor_path(unnamed).c_str(), F_OK) == 0) return unnamed;
        ::close(unnamed);
    }
    // Otherwise (EOPNOTSUPP, EISDIR or EINVAL where the file system or
    // the kernel has no unnamed files, or no /proc), a named file.
#endif
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const std::string path = temporary_name(directory_, name_);
        const int fd = open_file(path, O_RDWR | O_CREAT | O_EXCL, {}, permissions);
        if (fd >= 0) {
            path_ = path;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace quorvel

// Small POSIX file helpers shared by the vocabulary file, corpus reading and the
// command's outputs.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/cancel_check.hpp"

namespace quorvel {

// Some platforms refuse single read/write calls above 2 GiB; stay well below.
inline constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// A file descriptor that is closed when it goes out of scope, unless close()
// already did so and reported the outcome.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Closes now; false when the close failed. A close is never retried: the
    // descriptor is gone either way.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Pushes a file's bytes to stable storage. On Apple platforms fsync only
// reaches the drive's cache; F_FULLFSYNC goes further where it is supported.
inline bool sync_file(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// The directory part and the last component of a path, split at the last '/'.
inline std::pair<std::string, std::string> split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Calls that can wait (opening a FIFO that no one has opened from the other
// end, reading an empty pipe, writing into a full one) run the caller's
// cancellation check before each attempt: a check that wants the operation
// stopped throws, so Ctrl-C ends a wait that would otherwise last until the
// other end shows up. Python installs its signal handlers without SA_RESTART,
// so a signal during the wait ends the call with EINTR (or, for a write, with
// a short count) and the check runs before the call is tried again; checking
// before the first attempt too covers a signal that arrived just before it.

// open(2), retried after EINTR.
inline int open_file(const std::string& path, int flags, const CancelCheck& cancel = {}, mode_t permissions = 0) {
    for (;;) {
        cancel();
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, permissions);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// One read(2) of up to `room` bytes (capped, since some platforms refuse
// transfers above 2 GiB), retried after EINTR: the number of bytes read, 0 at
// the end, -1 on an error.
inline ssize_t read_up_to(int fd, char* into, std::size_t room, const CancelCheck& cancel) {
    for (;;) {
        cancel();
        const ssize_t got = ::read(fd, into, std::min(room, kMaxTransfer));
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Writes all of `bytes` with as many write(2) calls as it takes; false when
// one fails.
inline bool write_all(int fd, std::string_view bytes, const CancelCheck& cancel) {
    while (!bytes.empty()) {
        cancel();
        const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxTransfer));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;  // 0 would never make progress
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A path the platform can open names exactly these bytes: an embedded 0x00
// would silently cut it short and name another file.
inline bool usable_path(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

}  // namespace quorvel

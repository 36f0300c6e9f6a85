// Small POSIX file helpers shared by the vocabulary file, corpus reading and
// the atomic output: descriptors, and reads and writes that finish their job.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/cancel_check.hpp"
#include "common/file_error.hpp"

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
    // Hands the descriptor over to the caller, who closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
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
// transfers above 2 GiB), or pread(2) from `at` when given, which leaves the
// file position alone so that several threads can read one file at once;
// retried after EINTR: the number of bytes read, 0 at the end, -1 on an error.
inline ssize_t read_up_to(int fd, char* into, std::size_t room, const CancelCheck& cancel,
                          std::optional<uint64_t> at = {}) {
    for (;;) {
        cancel();
        const std::size_t size = std::min(room, kMaxTransfer);
        const ssize_t got = at ? ::pread(fd, into, size, static_cast<off_t>(*at)) : ::read(fd, into, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Reads until `size` bytes are in `into` or the input ends, with as many
// calls as it takes (from `at` on, with pread, when given): the number of
// bytes read (fewer than `size` only at the end), or -1 when a read fails.
inline ssize_t read_fully(int fd, char* into, std::size_t size, const CancelCheck& cancel,
                          std::optional<uint64_t> at = {}) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = read_up_to(fd, into + filled, size - filled, cancel,
                                       at ? std::optional<uint64_t>(*at + filled) : std::nullopt);
        if (got < 0) return -1;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

// Writes all of `bytes` with as many write(2) calls as it takes (pwrite(2)
// from `at` on, when given); false when one fails.
inline bool write_all(int fd, std::string_view bytes, const CancelCheck& cancel, std::optional<uint64_t> at = {}) {
    while (!bytes.empty()) {
        cancel();
        const std::size_t size = std::min(bytes.size(), kMaxTransfer);
        const ssize_t written =
            at ? ::pwrite(fd, bytes.data(), size, static_cast<off_t>(*at)) : ::write(fd, bytes.data(), size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;  // 0 would never make progress
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        if (at) *at += static_cast<uint64_t>(written);
    }
    return true;
}

// A path the platform can open names exactly these bytes: an embedded 0x00
// would silently cut it short and name another file.
inline bool usable_path(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

// Opens `path` for reading, as every input is opened: a path holding a NUL
// names nothing, and a directory (which some systems let be opened) is
// refused. Throws FileError(`message`, path, "open" or "read", the reason);
// the caller owns the descriptor. `info`, when given, receives what fstat says.
inline int open_for_reading(const std::string& path, const char* message, const CancelCheck& cancel,
                            struct stat* info = nullptr) {
    if (!usable_path(path)) throw FileError(message, path, "open", ENOENT);
    FileDescriptor file(open_file(path, O_RDONLY, cancel));
    if (!file.is_open()) throw FileError(message, path, "open", errno);
    struct stat own {};
    if (info == nullptr) info = &own;
    if (::fstat(file.get(), info) != 0) throw FileError(message, path, "read", errno);
    if (S_ISDIR(info->st_mode)) throw FileError(message, path, "read", EISDIR);
    return file.release();
}

// The first `size` bytes (fewer if it is shorter) of the regular file at
// `path`, without waiting and without consuming anything: a FIFO, a device or
// a file that cannot be opened gives nothing. For telling a file's kind by
// its first bytes before it is read as an input.
inline std::string first_bytes_of_regular_file(const std::string& path, std::size_t size) {
    struct stat info {};
    if (!usable_path(path) || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    // Non-blocking: a FIFO put there since the stat must not hold the open.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.is_open()) return {};
    std::string bytes(size, '\0');
    const ssize_t got = ::pread(file.get(), bytes.data(), size, 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

// Whether `path` names the regular file `info` describes (through links or not).
inline bool same_file(const std::string& path, const struct stat& info) {
    struct stat named {};
    return S_ISREG(info.st_mode) && usable_path(path) && ::stat(path.c_str(), &named) == 0 &&
           named.st_dev == info.st_dev && named.st_ino == info.st_ino;
}

// Whether the paths name the same existing regular file. Only looked at, never
// opened: opening a FIFO would release a writer waiting for its reader.
inline bool same_file(const std::string& a, const std::string& b) {
    struct stat info {};
    return usable_path(b) && ::stat(b.c_str(), &info) == 0 && same_file(a, info);
}

// Whether the path names the regular file open as `fd`.
inline bool same_file(const std::string& path, int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && same_file(path, info);
}

}  // namespace quorvel

// Small POSIX file helpers shared by the vocabulary file and corpus reading.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvel {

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

// open(2), retried when a signal interrupts it (opening a FIFO can wait).
inline int open_file(const std::string& path, int flags, mode_t permissions = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, permissions);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A path the platform can open names exactly these bytes: an embedded 0x00
// would silently cut it short and name another file.
inline bool usable_path(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

}  // namespace quorvel

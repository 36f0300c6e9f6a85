// Output files through a temporary file renamed into place.
#include "cli/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "cli/errors.hpp"
#include "cli/interrupt.hpp"
#include "common/posix_file.hpp"

namespace quorvel::cli {

namespace {

constexpr std::size_t kBuffer = std::size_t{1} << 20;
// Bytes written between two starts of their writeback to the disk.
constexpr uint64_t kWritebackEvery = uint64_t{16} << 20;

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    buffer_.reserve(kBuffer);
    if (path_ == "-") {
        fd_ = STDOUT_FILENO;
        return;
    }
    if (!usable_path(path_)) fail_system("write", path_, ENOENT);
    struct stat followed {};
    const bool exists = ::stat(path_.c_str(), &followed) == 0;
    if (!exists && errno != ENOENT) fail_system("write", path_, errno);
    if (exists && S_ISDIR(followed.st_mode)) fail_system("write", path_, EISDIR);
    struct stat link {};
    const bool dangling_link = !exists && ::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if ((exists && !S_ISREG(followed.st_mode)) || dangling_link) {
        // A device, a FIFO, or a link to a name that does not exist yet: in place.
        fd_ = open_file(path_, O_WRONLY | O_CREAT | O_TRUNC, interrupt_check(), 0666);
        if (fd_ < 0) fail_system("write", path_, errno);
        return;
    }

    mode_t permissions = 0666;  // a new file: the platform's default (less the umask)
    target_ = path_;
    if (exists) {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path_.c_str(), nullptr), &std::free);
        if (!resolved) fail_system("write", path_, errno);
        target_ = resolved.get();
        // Renaming needs only the directory's permission; a file the user may
        // not write must stay as protected as if it were opened for writing.
        const int probe = open_file(target_, O_WRONLY);
        if (probe < 0) fail_system("write", path_, errno);
        ::close(probe);
        permissions = followed.st_mode & 07777;
    }
    const auto [directory, name] = split_path(target_);
    temporary_ = std::make_unique<TemporaryFile>(directory, name, permissions);
    if (!temporary_->is_open()) {
        const int error = errno;
        temporary_.reset();
        fail_system("write", path_, error);
    }
    fd_ = temporary_->fd();
    // The umask may have narrowed an existing file's permissions; restore them.
    if (exists) (void)::fchmod(fd_, permissions);
    // A temporary named from the start (no unnamed files here) is removed by
    // a second Ctrl-C too.
    if (!temporary_->path().empty()) register_temporary(temporary_->path().c_str());
}

OutputFile::~OutputFile() {
    if (temporary_) {
        register_temporary(nullptr);
        temporary_.reset();  // closes it, and removes it if it has a name
    } else if (fd_ >= 0 && fd_ != STDOUT_FILENO) {
        ::close(fd_);
    }
}

void OutputFile::fail_writing(int error) const { fail_system("write", path_, error); }

void OutputFile::written(std::size_t bytes) {
    offset_ += bytes;
#ifdef SYNC_FILE_RANGE_WRITE
    // Starts writing a temporary's bytes to the disk while the work goes on,
    // so that the sync before the rename waits for the last few only.
    if (temporary_ && offset_ - flushed_ >= kWritebackEvery) {
        (void)::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(offset_ - flushed_),
                                SYNC_FILE_RANGE_WRITE);
        flushed_ = offset_;
    }
#endif
}

void OutputFile::flush() {
    if (!buffer_.empty() && !write_all(fd_, buffer_, interrupt_check())) fail_writing(errno);
    written(buffer_.size());
    buffer_.clear();
}

void OutputFile::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() <= kBuffer) {
        buffer_.append(bytes);
        return;
    }
    flush();
    if (bytes.size() < kBuffer / 2) {
        buffer_.append(bytes);
        return;
    }
    if (!write_all(fd_, bytes, interrupt_check())) fail_writing(errno);
    written(bytes.size());
}

void OutputFile::write_at(uint64_t offset, std::string_view bytes) {
    flush();
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) fail_writing(written < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<uint64_t>(written);
    }
}

void OutputFile::commit() {
    flush();
    if (!temporary_) {
        if (fd_ != STDOUT_FILENO) {
            const int fd = fd_;
            fd_ = -1;
            if (::close(fd) != 0) fail_writing(errno);
        }
        return;
    }
    if (!sync_file(fd_)) fail_writing(errno);
    check_interrupted();  // the last moment a Ctrl-C still leaves the previous file
    if (!temporary_->give_name()) fail_writing(errno);
    register_temporary(temporary_->path().c_str());
    if (!temporary_->close()) fail_writing(errno);
    if (!temporary_->rename_over(target_)) fail_writing(errno);
    register_temporary(nullptr);
    // Make the rename durable; best effort, as some file systems cannot.
    const int directory = open_file(split_path(target_).first, O_RDONLY | O_DIRECTORY);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
}

}  // namespace quorvel::cli

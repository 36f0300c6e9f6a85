// The atomic output: choosing between a replacement and an in-place write,
// streaming the bytes, and the rename that commits them.
#include "common/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "common/file_error.hpp"
#include "common/fixed_texts.hpp"
#include "common/posix_file.hpp"
#include "common/temporary_file.hpp"

namespace quorvel {

namespace {

// Bytes gathered before a write call.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// Pieces at least this long are written without the buffer.
constexpr std::size_t kDirectBytes = std::size_t{64} << 10;
// Bytes written to a temporary between two starts of their writeback to the
// disk, so that the sync before the rename waits for the last few only.
constexpr uint64_t kWritebackEvery = uint64_t{16} << 20;
// Symbolic links followed before a path counts as a loop (the usual kernel limit).
constexpr int kMaxLinkHops = 40;

// The path with its directory part made absolute and free of symbolic links;
// empty (errno set) when that directory cannot be resolved.
std::string physical_path(const std::string& path) {
    const auto [directory, name] = split_path(path);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr), &std::free);
    if (!resolved) return {};
    std::string result(resolved.get());
    if (result != "/") result.push_back('/');
    return result + name;
}

// Device and process views (/dev/stdout, /dev/fd/N, /proc/self/fd/N) lead to
// open descriptors, not to files that could be replaced by name.
bool in_system_view(const std::string& physical) {
    return physical.rfind("/dev/", 0) == 0 || physical.rfind("/proc/", 0) == 0;
}

// The descriptor of this process that a system view names, or -1.
int viewed_descriptor(const std::string& physical) {
    if (physical == "/dev/stdout") return STDOUT_FILENO;
    if (physical == "/dev/stderr") return STDERR_FILENO;
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), own}) {
        if (physical.rfind(prefix, 0) != 0) continue;
        int fd = -1;
        const char* digits = physical.data() + prefix.size();
        const char* end = physical.data() + physical.size();
        const auto [stop, error] = std::from_chars(digits, end, fd);
        return error == std::errc() && stop == end && digits != end ? fd : -1;
    }
    return -1;
}

// Whether a failure to create or rename the temporary is one that an in-place
// write may not meet: the caller cannot write the directory (EACCES, EPERM, or
// EROFS with the file itself mounted writable), the target is a mount point
// of its own (EBUSY) or on another file system (EXDEV), or a sticky directory
// keeps another owner's file from being replaced (EPERM).
bool refused_by_name(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == EBUSY || error == EXDEV;
}

// Gives the temporary the previous file's owner, group and exact permission
// bits (which the umask may have narrowed, and a change of owner cleared);
// false when the result does not match, as for another user's file written
// without the privilege to give it away.
bool takes_owner_and_bits(int fd, const struct stat& previous) {
    (void)::fchown(fd, previous.st_uid, previous.st_gid);  // checked below
    const mode_t bits = previous.st_mode & 07777;
    struct stat now {};
    return ::fchmod(fd, bits) == 0 && ::fstat(fd, &now) == 0 && now.st_uid == previous.st_uid &&
           now.st_gid == previous.st_gid && (now.st_mode & 07777) == bits;
}

// Makes a finished rename durable. Best effort: some file systems cannot sync
// a directory, and the new file is in place already.
void sync_directory(const std::string& directory) {
    FileDescriptor dir(open_file(directory, O_RDONLY | O_DIRECTORY));
    if (dir.is_open()) ::fsync(dir.get());
}

}  // namespace

// Where and how an output is written.
struct OutputFile::Target {
    bool replaceable = false;  // may be replaced by name through a temporary beside `file`
    std::string file;          // the file replaced, or the path written in place
    bool exists = false;       // `file` exists; for a replaceable one, `previous` describes it
    struct stat previous {};
    bool appending = false;    // a view of a descriptor of this process opened for appending
};

OutputFile::OutputFile(std::string path, const CancelCheck& cancel, NameObserver observer)
    : path_(std::move(path)), cancel_(cancel), observer_(observer), target_(std::make_unique<Target>()) {
    buffer_.reserve(kBufferBytes);
    choose_target();
    if (!target_->replaceable || !start_temporary()) open_in_place();
}

// A regular file, or a path that names nothing yet, may be replaced; symbolic
// links are followed to the file they name, which keeps the links. Anything
// else, and a file with other hard links, is written in place.
void OutputFile::choose_target() {
    Target& target = *target_;
    target.file = path_;
    if (!usable_path(path_)) fail(kCannotOpenFile, ENOENT);
    struct stat followed {};
    target.exists = ::stat(path_.c_str(), &followed) == 0;
    if (!target.exists && errno != ENOENT) fail(kCannotOpenFile, errno);  // no permission, a loop, ...
    if (target.exists && !S_ISREG(followed.st_mode)) return;

    // Follow the links of the last component one by one; the directories on
    // the way may be links themselves, which realpath resolves.
    std::string current = path_;
    for (int hops = 0;; ++hops) {
        current = physical_path(current);
        if (current.empty()) fail(kCannotOpenFile, errno);  // the directory does not exist
        if (in_system_view(current)) {
            const int viewed = viewed_descriptor(current);
            const int flags = viewed >= 0 ? ::fcntl(viewed, F_GETFL) : -1;
            target.appending = flags >= 0 && (flags & O_APPEND) != 0;
            return;
        }
        struct stat link {};
        if (::lstat(current.c_str(), &link) != 0) {
            if (errno != ENOENT) fail(kCannotOpenFile, errno);
            break;  // a new file, possibly at the end of a dangling link
        }
        if (!S_ISLNK(link.st_mode)) break;
        if (hops == kMaxLinkHops) fail(kCannotOpenFile, ELOOP);
        std::string linked(static_cast<std::size_t>(link.st_size) + 1, '\0');
        const ssize_t length = ::readlink(current.c_str(), linked.data(), linked.size());
        if (length < 0) fail(kCannotOpenFile, errno);
        if (static_cast<std::size_t>(length) >= linked.size()) fail(kCannotOpenFile, ENAMETOOLONG);
        linked.resize(static_cast<std::size_t>(length));
        if (linked.empty()) fail(kCannotOpenFile, ENOENT);
        current = linked[0] == '/' ? linked : split_path(current).first + "/" + linked;
    }
    if (split_path(current).second.empty()) fail(kCannotOpenFile, EISDIR);  // "dir/" names a directory
    if (!target.exists) {
        target.replaceable = true;
        target.file = current;
        return;
    }
    // The file reached by name must be the one the platform opens; if not,
    // the path is a link the kernel resolves its own way: write in place.
    struct stat reached {};
    if (::stat(current.c_str(), &reached) != 0 || reached.st_dev != followed.st_dev ||
        reached.st_ino != followed.st_ino) {
        return;
    }
    // Renaming needs only the directory's permission; a file the caller may
    // not write (read-only, immutable) must stay as protected as if it were
    // opened for writing. Opening without truncating changes nothing.
    if (!FileDescriptor(open_file(current, O_WRONLY, cancel_)).is_open()) fail(kCannotOpenFile, errno);
    target.file = current;
    target.previous = reached;
    // Replacing one name of a file with several would leave the others
    // holding the old contents.
    target.replaceable = reached.st_nlink <= 1;
}

// The temporary beside the target; false when the target must be written in
// place instead (the directory refuses it, or it cannot take the previous
// file's owner, group and bits).
bool OutputFile::start_temporary() {
    const auto [directory, name] = split_path(target_->file);
    // A new file gets the platform's default permissions (0666 less the umask).
    const mode_t permissions = target_->exists ? (target_->previous.st_mode & 07777) : 0666;
    auto temporary = std::make_unique<TemporaryFile>(directory, name, permissions);
    if (!temporary->is_open()) {
        if (!refused_by_name(errno)) fail(kCannotOpenFile, errno);
        return false;
    }
    if (target_->exists && !takes_owner_and_bits(temporary->fd(), target_->previous)) return false;
    temporary_ = std::move(temporary);
    fd_ = temporary_->fd();
    if (observer_ != nullptr && !temporary_->path().empty()) observer_(temporary_->path().c_str());
    return true;
}

OutputFile::OutputFile(int fd, std::string name, const CancelCheck& cancel)
    : path_(std::move(name)), cancel_(cancel), fd_(fd), owns_fd_(false) {
    buffer_.reserve(kBufferBytes);
    // Standard output may be a file that already holds bytes ("{ echo; quorvel ...; } > f"):
    // this output begins where the descriptor stands.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    start_ = at > 0 ? static_cast<uint64_t>(at) : 0;
}

OutputFile::~OutputFile() {
    if (temporary_) {
        if (observer_ != nullptr && !temporary_->path().empty()) observer_(nullptr);
        if (fd_ == temporary_->fd()) fd_ = -1;
        temporary_.reset();  // closes it, and removes it if it has a name
    }
    if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

// Truncates and writes the target, as open(path, "w") would; a view of a
// descriptor opened for appending is appended to instead. An existing file is
// opened without O_CREAT, which some systems refuse for another user's file
// in a sticky directory even when the file itself may be written.
void OutputFile::open_in_place() {
    const Target& target = *target_;
    const int flags = O_WRONLY | (target.exists ? 0 : O_CREAT) | (target.appending ? O_APPEND : O_TRUNC);
    fd_ = open_file(target.file, flags, cancel_, 0666);
    if (fd_ < 0) fail(kCannotOpenFile, errno);
}

void OutputFile::fail(const char* message, int error) const { throw FileError(message, path_, "write", error); }

void OutputFile::send(std::string_view bytes) {
    if (!write_all(fd_, bytes, cancel_)) fail(kCannotWriteFile, errno);
    written_ += bytes.size();
#ifdef SYNC_FILE_RANGE_WRITE
    // Starts writing a temporary's bytes to the disk while the work goes on.
    if (temporary_ && written_ - writeback_started_ >= kWritebackEvery) {
        (void)::sync_file_range(fd_, static_cast<off_t>(writeback_started_),
                                static_cast<off_t>(written_ - writeback_started_), SYNC_FILE_RANGE_WRITE);
        writeback_started_ = written_;
    }
#endif
}

void OutputFile::flush() {
    if (buffer_.empty()) return;
    send(buffer_);
    buffer_.clear();
}

void OutputFile::write(std::string_view bytes) {
    if (bytes.size() >= kDirectBytes) {
        // A large piece goes out in a call of its own: copying it into the
        // buffer first would cost a pass over its bytes and save next to nothing.
        flush();
        send(bytes);
        return;
    }
    if (buffer_.size() + bytes.size() > kBufferBytes) flush();
    buffer_.append(bytes);
}

bool OutputFile::can_write_at() const {
    if (temporary_) return true;
    struct stat info {};
    const int flags = ::fcntl(fd_, F_GETFL);
    return ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && flags >= 0 && (flags & O_APPEND) == 0;
}

void OutputFile::write_at(uint64_t offset, std::string_view bytes) {
    flush();
    if (!write_all(fd_, bytes, cancel_, start_ + offset)) fail(kCannotWriteFile, errno);
}

// The rename was refused (a bind-mounted file, another file system, a sticky
// directory): the complete temporary is copied over the target's contents.
void OutputFile::copy_temporary_in_place() {
    const int source = fd_;
    open_in_place();
    std::vector<char> chunk(kBufferBytes);
    for (uint64_t offset = 0; offset < written_;) {
        const ssize_t got = read_fully(source, chunk.data(), chunk.size(), {}, offset);
        if (got <= 0) fail(kCannotWriteFile, got < 0 ? errno : EIO);
        if (!write_all(fd_, std::string_view(chunk.data(), static_cast<std::size_t>(got)), cancel_)) {
            fail(kCannotWriteFile, errno);
        }
        offset += static_cast<uint64_t>(got);
    }
    if (observer_ != nullptr && !temporary_->path().empty()) observer_(nullptr);
    temporary_.reset();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(kCannotWriteFile, errno);
}

void OutputFile::commit() {
    flush();
    if (!temporary_) {
        if (owns_fd_ && fd_ >= 0) {
            const int fd = fd_;
            fd_ = -1;
            if (::close(fd) != 0) fail(kCannotWriteFile, errno);
        }
        return;
    }
    if (!sync_file(fd_)) fail(kCannotWriteFile, errno);
    // The last moment a cancellation still leaves the previous file.
    cancel_();
    if (!temporary_->give_name()) {
        if (refused_by_name(errno)) return copy_temporary_in_place();
        fail(kCannotWriteFile, errno);
    }
    if (observer_ != nullptr) observer_(temporary_->path().c_str());
    if (!temporary_->rename_over(target_->file)) {
        if (refused_by_name(errno)) return copy_temporary_in_place();
        fail(kCannotWriteFile, errno);
    }
    // Committed. The bytes are synced and in place, so a failing close loses
    // nothing (a file system reports a deferred write error at the sync).
    if (observer_ != nullptr) observer_(nullptr);
    (void)temporary_->close();
    temporary_.reset();
    fd_ = -1;
    sync_directory(split_path(target_->file).first);
}

}  // namespace quorvel

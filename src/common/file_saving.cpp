// Saving a whole file: an atomic replacement through a temporary file where it
// keeps what open(path, "w") keeps, an in-place write where it does not.
#include "common/file_saving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/fixed_texts.hpp"
#include "common/posix_file.hpp"

namespace quorvel {

namespace {

// Symbolic links followed before a path counts as a loop (the usual kernel limit).
constexpr int kMaxLinkHops = 40;
// Names tried for the temporary file before giving up.
constexpr int kTemporaryNameAttempts = 100;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Pushes a file's bytes to stable storage. On Apple platforms fsync only
// reaches the drive's cache; F_FULLFSYNC goes further where it is supported.
bool sync_file(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Makes a finished rename durable. Best effort: some file systems cannot sync
// a directory, and the new file is in place already.
void sync_directory(const std::string& directory) {
    FileDescriptor dir(open_file(directory, O_RDONLY | O_DIRECTORY));
    if (dir.is_open()) ::fsync(dir.get());
}

// The directory part and the last component of a path, split at the last '/'.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The path with its directory part made absolute and free of symbolic links;
// empty when that directory cannot be resolved.
std::string physical_path(const std::string& path) {
    const auto [directory, name] = split_path(path);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr),
                                                         &std::free);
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

// Where and how a save writes.
struct SaveTarget {
    bool replaceable = false;  // may be replaced by name through a temporary beside `file`
    std::string file;          // the file replaced, or the path written in place
    bool exists = false;       // `file` exists; for a replaceable one, `previous` describes it
    struct stat previous {};
};

// Decides how `path` is saved. A regular file, or a path that names nothing
// yet, may be replaced; symbolic links are followed to the file they name,
// which keeps the links. Anything else (a character device, a FIFO, a view
// under /dev or /proc), and a file with other hard links, is written in place.
SaveTarget choose_save_target(const std::string& path, const CancelCheck& cancel) {
    if (!usable_path(path)) fail(kCannotOpenFile);
    struct stat followed {};
    const bool exists = ::stat(path.c_str(), &followed) == 0;
    if (!exists && errno != ENOENT) fail(kCannotOpenFile);  // no permission, a loop, ...
    SaveTarget in_place;
    in_place.file = path;
    in_place.exists = exists;
    if (exists && !S_ISREG(followed.st_mode)) return in_place;

    // Follow the links of the last component one by one; the directories on
    // the way may be links themselves, which realpath resolves.
    std::string current = path;
    for (int hops = 0;; ++hops) {
        current = physical_path(current);
        if (current.empty()) fail(kCannotOpenFile);  // the directory does not exist
        if (in_system_view(current)) return in_place;
        struct stat link {};
        if (::lstat(current.c_str(), &link) != 0) {
            if (errno != ENOENT) fail(kCannotOpenFile);
            break;  // a new file, possibly at the end of a dangling link
        }
        if (!S_ISLNK(link.st_mode)) break;
        if (hops == kMaxLinkHops) fail(kCannotOpenFile);
        std::string target(static_cast<std::size_t>(link.st_size) + 1, '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) fail(kCannotOpenFile);
        target.resize(static_cast<std::size_t>(length));
        if (target.empty()) fail(kCannotOpenFile);
        current = target[0] == '/' ? target : split_path(current).first + "/" + target;
    }

    SaveTarget replaced;
    replaced.replaceable = true;
    replaced.file = current;
    if (split_path(current).second.empty()) fail(kCannotOpenFile);  // "dir/" names a directory
    if (exists) {
        // The file reached by name must be the one the platform opens; if not,
        // the path is a link the kernel resolves its own way: write in place.
        if (::stat(current.c_str(), &replaced.previous) != 0 ||
            replaced.previous.st_dev != followed.st_dev || replaced.previous.st_ino != followed.st_ino) {
            return in_place;
        }
        // Renaming needs only the directory's permission; a file the caller
        // may not write (read-only, immutable) must stay as protected as if
        // it were opened for writing. Opening without truncating changes nothing.
        if (!FileDescriptor(open_file(current, O_WRONLY, cancel)).is_open()) fail(kCannotOpenFile);
        replaced.exists = true;
        // Replacing one name of a file with several would leave the others
        // holding the old contents.
        replaced.replaceable = replaced.previous.st_nlink <= 1;
    }
    return replaced;
}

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

// The file a replacement is written to, in the target's directory. On Linux it
// is created without a name (O_TMPFILE) and named only once it is complete,
// just before the rename, so a process killed while writing leaves nothing
// behind. Where the file system cannot make unnamed files, or /proc is not
// there to name one later, it is named from the start. A named temporary is
// removed on every way out that does not rename it over the target.
class TemporaryFile {
public:
    // Creates the file with `permissions` (less the umask); is_open() is false,
    // with errno set, when it cannot be created.
    TemporaryFile(std::string directory, std::string name, mode_t permissions)
        : directory_(std::move(directory)), name_(std::move(name)), fd_(create(permissions)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool is_open() const { return fd_.is_open(); }
    int fd() const { return fd_.get(); }

    // Gives an unnamed file a fresh name in the directory (the rename cannot
    // take an unnamed file, and linking cannot replace an existing name);
    // false, with errno set, when that fails.
    bool give_name() {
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

    // Closes the file; false when the close reports an error.
    bool close() { return fd_.close(); }

    // Renames the (named, closed) file over `target`; false, with errno set,
    // when the rename fails.
    bool rename_over(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

private:
    int create(mode_t permissions) {
#ifdef O_TMPFILE
        const int unnamed = open_file(directory_, O_TMPFILE | O_WRONLY, {}, permissions);
        if (unnamed >= 0) {
            if (::access(descriptor_path(unnamed).c_str(), F_OK) == 0) return unnamed;
            ::close(unnamed);
        }
        // Otherwise (EOPNOTSUPP, EISDIR or EINVAL where the file system or
        // the kernel has no unnamed files, or no /proc), a named file.
#endif
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
            const std::string path = temporary_name(directory_, name_);
            const int fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, {}, permissions);
            if (fd >= 0) {
                path_ = path;
                return fd;
            }
            if (errno != EEXIST) return -1;
        }
        return -1;
    }

    std::string directory_;
    std::string name_;
    std::string path_;  // the file's name once it has one; empty while unnamed
    FileDescriptor fd_;
};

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
// false when the result does not match, as for another user's file saved
// without the privilege to give it away.
bool takes_owner_and_bits(int fd, const struct stat& previous) {
    (void)::fchown(fd, previous.st_uid, previous.st_gid);  // checked below
    const mode_t bits = previous.st_mode & 07777;
    struct stat now {};
    return ::fchmod(fd, bits) == 0 && ::fstat(fd, &now) == 0 && now.st_uid == previous.st_uid &&
           now.st_gid == previous.st_gid && (now.st_mode & 07777) == bits;
}

// Replaces the target with a complete, synced temporary file. False when the
// target must be written in place instead; it is then untouched and nothing
// is left behind. Any other failure throws and leaves the target as it was.
bool save_by_replacing(const SaveTarget& target, const ContentWriter& write) {
    const auto [directory, name] = split_path(target.file);
    // A new file gets the platform's default permissions (0666 less the umask).
    const mode_t permissions = target.exists ? (target.previous.st_mode & 07777) : 0666;
    TemporaryFile temporary(directory, name, permissions);
    if (!temporary.is_open()) {
        if (refused_by_name(errno)) return false;
        fail(kCannotOpenFile);
    }
    if (target.exists && !takes_owner_and_bits(temporary.fd(), target.previous)) return false;
    if (!write(temporary.fd()) || !sync_file(temporary.fd())) fail(kCannotWriteFile);
    if (!temporary.give_name()) {
        if (refused_by_name(errno)) return false;
        fail(kCannotWriteFile);
    }
    if (!temporary.close()) fail(kCannotWriteFile);
    if (!temporary.rename_over(target.file)) {
        if (refused_by_name(errno)) return false;
        fail(kCannotWriteFile);
    }
    sync_directory(directory);
    return true;
}

// Truncates and writes the target, as open(path, "w") would. An existing file
// is opened without O_CREAT, which some systems refuse for another user's file
// in a sticky directory even when the file itself may be written.
void save_in_place(const SaveTarget& target, const ContentWriter& write, const CancelCheck& cancel) {
    const int flags = O_WRONLY | O_TRUNC | (target.exists ? 0 : O_CREAT);
    FileDescriptor file(open_file(target.file, flags, cancel, 0666));
    if (!file.is_open()) fail(kCannotOpenFile);
    const bool ok = write(file.get());
    if (!file.close() || !ok) fail(kCannotWriteFile);
}

}  // namespace

void save_file(const std::string& path, const ContentWriter& write, const CancelCheck& cancel) {
    const SaveTarget target = choose_save_target(path, cancel);
    if (target.replaceable && save_by_replacing(target, write)) return;
    save_in_place(target, write, cancel);
}

}  // namespace quorvel

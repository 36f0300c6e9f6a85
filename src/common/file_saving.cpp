// Saving a whole file: an atomic replacement through a temporary file where it
// keeps what open(path, "w") keeps, an in-place write where it does not.
#include "common/file_saving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/fixed_texts.hpp"
#include "common/posix_file.hpp"
#include "common/temporary_file.hpp"

namespace quorvel {

namespace {

// Symbolic links followed before a path counts as a loop (the usual kernel limit).
constexpr int kMaxLinkHops = 40;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Makes a finished rename durable. Best effort: some file systems cannot sync
// a directory, and the new file is in place already.
void sync_directory(const std::string& directory) {
    FileDescriptor dir(open_file(directory, O_RDONLY | O_DIRECTORY));
    if (dir.is_open()) ::fsync(dir.get());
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

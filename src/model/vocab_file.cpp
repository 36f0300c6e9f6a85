// The vocabulary file: every entry's raw bytes followed by 0x0A, in id order,
// with no header and no mode.
//
// Saving never destroys the previous file: a regular target is written to a
// temporary file beside it, synced and renamed over it, so the target holds
// either the old vocabulary or the whole new one, never a part. Loading reads
// the whole file into a fresh vocabulary before it touches the model, so a
// failure leaves the model exactly as it was.
//
// Both use plain POSIX calls with large buffers: one sequential pass over the
// file, no per-line stream overhead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "common/bytes.hpp"
#include "common/fixed_texts.hpp"
#include "common/posix_file.hpp"
#include "model/tokenizer_model.hpp"
#include "model/vocab_file.hpp"

namespace quorvel {

namespace {

// Bytes gathered before each write call.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
// Some platforms refuse single read/write calls above 2 GiB; stay well below.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// Symbolic links followed before a path counts as a loop (the usual kernel limit).
constexpr int kMaxLinkHops = 40;
// Names tried for the temporary file before giving up.
constexpr int kTemporaryNameAttempts = 100;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// ---------------------------------------------------------------- saving

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxTransfer));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;  // 0 would never make progress
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Writes the file's bytes through one buffer of up to kWriteBuffer bytes;
// an entry larger than the buffer goes out in a call of its own.
bool write_vocabulary(int fd, const std::vector<std::string>& vocab) {
    std::size_t total = 0;
    for (const std::string& token : vocab) total += token.size() + 1;
    std::string buffer;
    buffer.reserve(std::min(total, kWriteBuffer));
    for (const std::string& token : vocab) {
        if (buffer.size() + token.size() + 1 > kWriteBuffer) {
            if (!write_all(fd, buffer)) return false;
            buffer.clear();
            if (token.size() + 1 > kWriteBuffer) {
                if (!write_all(fd, token)) return false;
                buffer.push_back('\n');
                continue;
            }
        }
        buffer.append(token);
        buffer.push_back('\n');
    }
    return write_all(fd, buffer);
}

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
    bool replace = false;   // write a temporary beside `file` and rename it over `file`
    std::string file;       // the file replaced, or the path written in place
    bool exists = false;    // `file` exists; its owner and permission bits carry over
    struct stat previous {};
};

// Decides how `path` is saved. A regular file, or a path that names nothing
// yet, is replaced through a temporary file; symbolic links are followed to
// the file they name, which keeps the links. Anything else (a character
// device, a FIFO, a view under /dev or /proc) is written in place.
SaveTarget choose_save_target(const std::string& path) {
    if (!usable_path(path)) fail(kCannotOpenFile);
    SaveTarget in_place;
    in_place.file = path;

    struct stat followed {};
    const bool exists = ::stat(path.c_str(), &followed) == 0;
    if (!exists && errno != ENOENT) fail(kCannotOpenFile);  // no permission, a loop, ...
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
    replaced.replace = true;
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
        if (!FileDescriptor(open_file(current, O_WRONLY)).is_open()) fail(kCannotOpenFile);
        replaced.exists = true;
    }
    return replaced;
}

// Creates a new, empty temporary file in `directory`, named after `name`.
// Returns the open descriptor and fills `temporary` with its path.
int create_temporary(const std::string& directory, const std::string& name, mode_t permissions,
                     std::string& temporary) {
    static std::atomic<uint64_t> counter{0};
    // Keep the name short enough for any file system, whatever the target's length.
    const std::string stem = directory + "/." + name.substr(0, 64) + ".tmp-";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const auto tick = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, "%lx-%llx", static_cast<long>(::getpid()),
                      static_cast<unsigned long long>(tick ^ (counter.fetch_add(1) << 40)));
        temporary = stem + suffix;
        const int fd = open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, permissions);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes the vocabulary to a temporary file beside the target and renames it
// over the target once it is complete and on disk. On any failure the
// temporary is removed and the target is left as it was.
void save_by_replacing(const SaveTarget& target, const std::vector<std::string>& vocab) {
    const auto [directory, name] = split_path(target.file);
    // A new file gets the platform's default permissions (0666 less the umask).
    const mode_t permissions = target.exists ? (target.previous.st_mode & 07777) : 0666;
    std::string temporary;
    FileDescriptor file(create_temporary(directory, name, permissions, temporary));
    if (!file.is_open()) fail(kCannotOpenFile);

    bool written = false;
    try {
        bool ok = true;
        if (target.exists) {
            // Keep the owner where allowed (a privileged save of another
            // user's file), then the exact permission bits, which the umask
            // may have narrowed and a change of owner may have cleared.
            (void)::fchown(file.get(), target.previous.st_uid, target.previous.st_gid);
            ok = ::fchmod(file.get(), permissions) == 0;
        }
        ok = ok && write_vocabulary(file.get(), vocab) && sync_file(file.get());
        ok = file.close() && ok;
        written = ok && ::rename(temporary.c_str(), target.file.c_str()) == 0;
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        fail(kCannotWriteFile);
    }
    sync_directory(directory);
}

// Writes straight into a target that cannot be replaced by name.
void save_in_place(const std::string& path, const std::vector<std::string>& vocab) {
    FileDescriptor file(open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!file.is_open()) fail(kCannotOpenFile);
    const bool ok = write_vocabulary(file.get(), vocab);
    if (!file.close() || !ok) fail(kCannotWriteFile);
}

// ---------------------------------------------------------------- loading

// Bytes read at a time while loading.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// How many line feeds `data` starts with: a run of empty lines, skipped eight
// bytes at a time (a file may be nothing else).
std::size_t leading_line_feeds(std::string_view data) {
    constexpr uint64_t kEightLineFeeds = 0x0a0a0a0a0a0a0a0aULL;
    std::size_t i = 0;
    while (i + 8 <= data.size() && load64(data.data() + i) == kEightLineFeeds) i += 8;
    while (i < data.size() && data[i] == '\n') ++i;
    return i;
}

void add_entry(std::vector<std::string>& tokens, std::string_view line) {
    if (tokens.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error(kVocabularyTooLarge);  // ids and the size are signed 32-bit
    }
    tokens.emplace_back(line);
}

// Reads the file at `path` a chunk at a time and splits it into entries as it
// goes: lines end at 0x0A only (a 0x0D stays part of the entry) and empty
// lines take no id. Memory follows the entries kept, not the file's size or
// its number of line feeds, and a pipe is read as it comes.
std::vector<std::string> read_entries(const std::string& path, const CancelCheck& cancel) {
    if (!usable_path(path)) fail(kCannotOpenFile);
    FileDescriptor file(open_file(path, O_RDONLY));
    if (!file.is_open()) fail(kCannotOpenFile);
    struct stat info {};
    // Some systems let a directory be opened for reading; it is no vocabulary file.
    if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) fail(kCannotOpenFile);

    std::vector<std::string> tokens;
    std::string partial;  // the start of a line that goes on in the next chunk
    std::vector<char> chunk(kReadChunk);
    for (;;) {
        cancel();
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(kCannotReadFile);
        }
        std::string_view data(chunk.data(), static_cast<std::size_t>(got));
        while (!data.empty()) {
            if (partial.empty()) {
                data.remove_prefix(leading_line_feeds(data));  // empty lines take no id
                if (data.empty()) break;
            }
            const auto* line_feed = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
            if (line_feed == nullptr) {
                partial.append(data);
                break;
            }
            const std::string_view line(data.data(), static_cast<std::size_t>(line_feed - data.data()));
            data.remove_prefix(line.size() + 1);
            if (partial.empty()) {
                if (!line.empty()) add_entry(tokens, line);
            } else {
                partial.append(line);
                add_entry(tokens, partial);
                partial.clear();
            }
        }
    }
    if (!partial.empty()) add_entry(tokens, partial);
    return tokens;  // a failure to close a file only read loses nothing
}

}  // namespace

std::vector<std::string> read_vocabulary_file(const std::string& path, const CancelCheck& cancel) {
    return read_entries(path, cancel);
}

void write_vocabulary_file(const std::string& path, const std::vector<std::string>& tokens,
                           const CancelCheck& cancel) {
    (void)cancel;
    const SaveTarget target = choose_save_target(path);
    if (target.replace) {
        save_by_replacing(target, tokens);
    } else {
        save_in_place(target.file, tokens);
    }
}

void TokenizerModel::save_model(const std::string& path, const CancelCheck& cancel) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    write_vocabulary_file(path, current_->tokens, cancel);
}

void TokenizerModel::load_model(const std::string& path, const CancelCheck& cancel) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only a completely read file reaches the model; the mode stays as it was.
    current_ = std::make_shared<const Vocabulary>(read_vocabulary_file(path, cancel), current_->mode);
}

}  // namespace quorvel

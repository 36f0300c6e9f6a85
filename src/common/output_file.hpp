// OutputFile: the one way the core and the command write a file. Bytes are
// streamed in, then commit() makes them the file's contents; an output
// destroyed before commit() is abandoned.
//
// A regular file, or a path that names nothing yet, is replaced atomically:
// the bytes go to a temporary file in the same directory, are synced, and the
// temporary is renamed over the target, so the target holds either its
// previous contents or all of the new ones, even across a crash or a kill.
// The replacement keeps the file's owner, group and permission bits; a new
// file gets 0666 less the umask. Symbolic links are followed and stay links.
// On Linux the temporary has no name while it is written (O_TMPFILE) and gets
// one only just before the rename, so a process killed mid-write leaves
// nothing behind; elsewhere a hidden ".<name>.tmp-..." file is removed on
// every way out the process lives through.
//
// The file is written in place instead, truncated and rewritten as
// open(path, "w") would, wherever a replacement would change more than the
// contents or cannot happen: the caller may write the file but not its
// directory; the new file cannot be given the previous owner, group or bits
// (another user's file, even one anybody may write); the file has other hard
// links, which a replacement would split off; the rename is refused (a single
// file bind-mounted into a container, EBUSY; EXDEV; a sticky directory,
// EPERM), in which case the complete temporary is copied in place; and
// anything that is not a regular file (a FIFO, a device, /dev/stdout). A view
// of an open descriptor (/dev/stdout, /dev/fd/N, /proc/self/fd/N) opened for
// appending is appended to, as a write to the descriptor itself would be. An
// in-place write is not crash-safe: a crash, a kill or a failed write during
// it leaves the file truncated or partly written.
//
// Failures throw FileError with the operation "write": "Cannot open file"
// where open(path, "w") would be refused (a file the caller may not write, a
// missing directory, a directory), "Cannot write file" when writing, syncing
// or renaming fails; the target is then unchanged, except after a failed
// in-place write. `cancel` runs before each system call that can wait, and a
// last time just before the rename: once the rename is done the output is
// committed, and commit() returns normally.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/cancel_check.hpp"

namespace quorvel {

class TemporaryFile;

class OutputFile {
public:
    // Told the temporary's name whenever it changes (nullptr once it has none),
    // so that a process ending abruptly can still remove it. It may be called
    // from commit() and the destructor.
    using NameObserver = void (*)(const char* temporary_name);

    // Opens the output for `path`, deciding how it is written (see above).
    explicit OutputFile(std::string path, const CancelCheck& cancel = {}, NameObserver observer = nullptr);
    // Writes in place to the open descriptor `fd` (standard output), which
    // stays open; `name` stands for it in errors.
    OutputFile(int fd, std::string name, const CancelCheck& cancel = {});
    ~OutputFile();  // abandons the output unless commit() has run
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Appends `bytes`, through a buffer.
    void write(std::string_view bytes);
    // Whether write_at() works: a temporary, or a regular file not opened for appending.
    bool can_write_at() const;
    // Rewrites bytes already written, from `offset` (counted from this
    // output's first byte); only where can_write_at().
    void write_at(uint64_t offset, std::string_view bytes);
    // Finishes the output: the last bytes written, then (for a temporary)
    // synced, checked for cancellation, and renamed into place.
    void commit();

private:
    struct Target;
    void choose_target();
    bool start_temporary();
    void open_in_place();
    void send(std::string_view bytes);
    void flush();
    void copy_temporary_in_place();
    [[noreturn]] void fail(const char* message, int error) const;

    std::string path_;                          // as given, for errors
    CancelCheck cancel_;
    NameObserver observer_ = nullptr;
    std::unique_ptr<Target> target_;            // how the path is written
    std::unique_ptr<TemporaryFile> temporary_;  // null when written in place
    int fd_ = -1;                               // the temporary's, or the file written in place
    bool owns_fd_ = true;                       // false for a descriptor given by the caller
    std::string buffer_;                        // bytes not yet written
    uint64_t start_ = 0;                        // where a given descriptor stood when the output began
    uint64_t written_ = 0;                      // bytes written so far
    uint64_t writeback_started_ = 0;            // bytes whose writeback to the disk has been started
};

}  // namespace quorvel

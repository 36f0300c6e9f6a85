// A temporary file beside the file it will replace: written, then renamed
// over the target, so the target holds either its previous contents or all of
// the new ones. The atomic output (output_file.hpp) writes through one.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/posix_file.hpp"

namespace quorvel {

// The file a replacement is written to, in the target's directory. On Linux it
// is created without a name (O_TMPFILE) and named only once it is complete,
// just before the rename, so a process killed while writing leaves nothing
// behind. Where the file system cannot make unnamed files, or /proc is not
// there to name one later, it is named from the start. A named temporary is
// removed on every way out that does not rename it over the target.
class TemporaryFile {
public:
    // Creates the file with `permissions` (less the umask) in `directory`,
    // named (when named) after `name`, open for reading too (a refused rename
    // copies it in place); is_open() is false, with errno set, when it
    // cannot be created.
    TemporaryFile(std::string directory, std::string name, mode_t permissions);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool is_open() const { return fd_.is_open(); }
    int fd() const { return fd_.get(); }
    // The file's name once it has one; empty while unnamed.
    const std::string& path() const { return path_; }

    // Gives an unnamed file a fresh name in the directory (the rename cannot
    // take an unnamed file, and linking cannot replace an existing name);
    // false, with errno set, when that fails.
    bool give_name();

    // Closes the file; false when the close reports an error.
    bool close() { return fd_.close(); }

    // Renames the (named) file over `target`; false, with errno set, when the
    // rename fails.
    bool rename_over(const std::string& target);

private:
    int create(mode_t permissions);

    std::string directory_;
    std::string name_;
    std::string path_;  // the file's name once it has one; empty while unnamed
    FileDescriptor fd_;
};

}  // namespace quorvel

// Saving a whole file: replaced atomically where that keeps everything a plain
// open(path, "w") would keep, written in place where it would not.
#pragma once

#include <functional>
#include <string>

#include "common/cancel_check.hpp"

namespace quorvel {

// Produces a file's contents on an open descriptor; false when a write fails.
// It may be called a second time, on another descriptor (see save_file).
using ContentWriter = std::function<bool(int fd)>;

// Writes the contents `write` produces to `path`, so that the caller may save
// wherever open(path, "w") followed by the writes could, and is refused
// ("Cannot open file") exactly where it could not: a file the caller may not
// write, a missing directory, a directory.
//
// A regular file, or a path that names nothing yet, is replaced atomically:
// the contents go to a temporary file in the same directory, are synced, and
// the temporary is renamed over the target, so the target holds either its
// previous contents or all of the new ones, even across a crash or a kill.
// The replacement keeps the file's owner, group and permission bits; a new
// file gets 0666 less the umask. Symbolic links are followed and stay links.
// On Linux the temporary has no name while it is written (O_TMPFILE) and gets
// one only just before the rename, so a process killed mid-save leaves nothing
// behind; elsewhere a hidden ".<name>.tmp-..." file is removed on every way
// out the process lives through.
//
// The file is written in place instead, truncated and rewritten as
// open(path, "w") would, wherever a replacement would change more than the
// contents or cannot happen: the caller may write the file but not its
// directory; the new file cannot be given the previous owner, group or bits
// (another user's file, even one anybody may write); the file has other hard
// links, which a replacement would split off; the rename is refused (a single
// file bind-mounted into a container, EBUSY; EXDEV; a sticky directory, EPERM),
// in which case the contents are written a second time, in place; and
// anything that is not a regular file (a FIFO, a device, /dev/stdout). An
// in-place save is not crash-safe: a crash, a kill or a failed write during it
// leaves the file truncated or partly written.
//
// "Cannot write file" when writing, syncing or renaming fails otherwise; the
// target is then unchanged, except after a failed in-place write. `cancel`
// runs before each system call that can wait (and `write` should pass it on);
// its exception leaves the target as a failure would.
void save_file(const std::string& path, const ContentWriter& write, const CancelCheck& cancel = {});

}  // namespace quorvel

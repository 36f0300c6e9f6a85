// The command's output files, written so that no failure and no Ctrl-C ever
// leaves a partial file under the name asked for.
//
// A regular file, or a name that does not exist yet, is written to a new
// temporary file beside it (same directory, so the same file system; on Linux
// without a name until it is complete, so even a killed process leaves
// nothing behind), synced, and renamed over the name only once it is
// complete; any failure before removes the temporary and leaves what the name
// held, with its permission bits kept.
// A symbolic link is followed, and the file it names is replaced. What can
// only be written in place (standard output as "-", a device such as
// /dev/null, a FIFO) is written in place: a failure there is still reported,
// but what was written stays written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/temporary_file.hpp"

namespace quorvel::cli {

class OutputFile {
public:
    // Opens the output for `path`, or standard output for "-". Fails now
    // ("cannot write PATH: reason") when it cannot be written: a directory, no
    // permission, a missing directory.
    explicit OutputFile(std::string path);
    ~OutputFile();  // removes the temporary file unless commit() has run
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Appends `bytes`, through a buffer.
    void write(std::string_view bytes);
    // Rewrites bytes already written, from `offset`; only where replaces().
    void write_at(uint64_t offset, std::string_view bytes);
    // The output goes through a temporary file (so write_at works).
    bool replaces() const { return temporary_ != nullptr; }
    // Finishes the output: the last bytes written, synced, renamed into place.
    void commit();

    const std::string& path() const { return path_; }

private:
    void flush();
    void written(std::size_t bytes);
    [[noreturn]] void fail_writing(int error) const;

    std::string path_;                          // as given, for messages
    std::string target_;                        // the file a temporary replaces
    std::unique_ptr<TemporaryFile> temporary_;  // null when written in place
    int fd_ = -1;                               // the temporary's, or the file written in place
    std::string buffer_;     // bytes not yet written
    uint64_t offset_ = 0;    // bytes written so far
    uint64_t flushed_ = 0;   // bytes whose writeback to the disk has been started
};

}  // namespace quorvel::cli

// Why a file cannot be opened for reading, for callers that report a failed
// open the way the system does (the errno value, its text, the path) rather
// than with the tokenizer's own fixed message alone.
#pragma once

#include <stdexcept>
#include <string>

#include "common/fixed_texts.hpp"

namespace quorvel {

// "Cannot open file", as a std::runtime_error like every other failed open,
// that also holds the reason: the errno value of the failed open(2), or
// EISDIR for a directory (which some systems let be opened for reading).
class FileOpenError : public std::runtime_error {
public:
    explicit FileOpenError(int error_number) : std::runtime_error(kCannotOpenFile), error_number_(error_number) {}
    int error_number() const { return error_number_; }

private:
    int error_number_;  // an errno value, never 0
};

// The errno value that opening `path` for reading fails with now: open(2)'s
// own, EISDIR for a directory, ENOENT for an empty path and EINVAL for one
// holding 0x00 (which would name another file); 0 when it opens. The open
// does not wait (O_NONBLOCK), so a FIFO that nobody writes to answers at once.
int open_for_reading_error(const std::string& path);

}  // namespace quorvel

// The vocabulary file: every entry's raw bytes followed by 0x0A, in id order,
// with no header and no mode. The model's save_model and load_model use these,
// and so do tools that work on a vocabulary without a model.
#pragma once

#include <string>
#include <vector>

#include "common/cancel_check.hpp"
#include "common/output_file.hpp"

namespace quorvel {

// The non-empty lines of the file at `path`, in file order: lines end at 0x0A
// only, so a 0x0D stays part of its entry. FileError (common/file_error.hpp):
// "Cannot open file" when the path cannot be opened or names a directory,
// "Cannot read file" when reading fails. `cancel` runs before each system
// call that can wait (a FIFO, a pipe).
std::vector<std::string> read_vocabulary_file(const std::string& path, const CancelCheck& cancel = {});

// Writes `tokens`, each followed by 0x0A, to `output`; the caller commits.
void write_vocabulary(OutputFile& output, const std::vector<std::string>& tokens);

// Writes `tokens` as the vocabulary file at `path`, wherever open(path, "w")
// could write ("Cannot open file" where it could not, "Cannot write file"
// when writing fails). A regular file is replaced atomically where the
// replacement keeps its owner, group and permission bits, so a failure leaves
// the previous file intact; otherwise it is written in place, which is not
// crash-safe (common/output_file.hpp says when).
void write_vocabulary_file(const std::string& path, const std::vector<std::string>& tokens,
                           const CancelCheck& cancel = {});

}  // namespace quorvel

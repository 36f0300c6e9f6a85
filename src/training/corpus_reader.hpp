// Reading a corpus: its distinct words with their counts, and its lines.
#pragma once

#include <cstdint>
#include <string>

#include "common/cancel_check.hpp"
#include "training/word_counts.hpp"

namespace quorvel::training {

// What reading a corpus yields: its distinct words with their counts, and its
// number of lines (a last line without a line feed counts; an empty file has none).
struct CorpusCounts {
    WordCounts words;
    uint64_t lines = 0;
};

// Reads the corpus file at `path` in large chunks and counts its words and
// lines, calling `cancel` between chunks. Throws std::runtime_error
// "Impossible to open file" when the path cannot be opened or names a
// directory, and "Cannot read file" when reading fails later.
CorpusCounts count_corpus(const std::string& path, const CancelCheck& cancel = {});

}  // namespace quorvel::training

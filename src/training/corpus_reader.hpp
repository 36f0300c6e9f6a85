// Reading and counting corpora: the one counter behind train_from_textfile
// and the command's `count` and `train`.
//
// The corpus files are read as one stream of blocks (common/input_blocks.hpp:
// their contents one after the other, a line feed added after a non-empty
// file that lacks one). Each block is counted into a table of the thread that
// took it, and the tables are merged at the end. Blocks never cut a counted
// unit, so the counts are those of the whole, whichever thread took which
// block and however many there were.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_check.hpp"
#include "common/input_blocks.hpp"
#include "training/word_counts.hpp"

namespace quorvel::training {

// What reading a corpus yields: its distinct units with their counts, and its
// number of lines (a last line without a line feed counts; an empty file has none).
struct CorpusCounts {
    WordCounts words;
    uint64_t lines = 0;
};

// What is counted: where a block may end without cutting a unit, and how a
// block's units are counted into a table. Another way to cut text into
// units is another CountingUnit.
struct CountingUnit {
    BlockEnds block_ends;
    void (*count)(std::string_view block, WordCounts& table);
};

// Whitespace-separated words (common/whitespace.hpp), as training counts them.
const CountingUnit& whitespace_words();

struct CountOptions {
    unsigned threads = 1;                         // 1: the calling thread alone; 0: available_threads()
    std::size_t block_size = kDefaultBlockSize;   // bytes of input a thread takes at a time
    const CountingUnit* unit = &whitespace_words();
    // Runs on the calling thread between blocks and while it waits; throws to stop.
    CancelCheck cancel;
    // Told on the calling thread, after each block, the bytes counted so far
    // and the total (0 when unknown, as for standard input).
    std::function<void(uint64_t done, uint64_t total)> progress;
};

// Counts the corpora at `paths` ("-": standard input). Throws FileError
// (common/file_error.hpp) naming the path, the operation and the system's
// reason: "Impossible to open file" when an input cannot be opened or is a
// directory, "Cannot read file" when reading fails later.
CorpusCounts count_corpora(const std::vector<std::string>& paths, const CountOptions& options = {});
// The same, for inputs already opened (so that a caller can open them before
// its output, and fail on a missing input first); `input` must have been
// opened with options.unit->block_ends.
CorpusCounts count_corpora(InputBlocks& input, const CountOptions& options);

// One corpus file, on the calling thread, as train_from_textfile reads it.
CorpusCounts count_corpus(const std::string& path, const CancelCheck& cancel = {});

}  // namespace quorvel::training

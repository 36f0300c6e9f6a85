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
#include "training/pretokenize.hpp"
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

// The units a pretokenize rule cuts a corpus into (pretokenize.hpp): its
// words, cut anywhere after a separator; its leading_space pieces, or its
// distinct non-empty lines (superwords), both cut only after line feeds, as
// a piece takes the space before it.
const CountingUnit& counting_unit(Pretokenize rule);

struct CountOptions {
    unsigned threads = 1;                         // 1: the calling thread alone; 0: available_threads()
    std::size_t block_size = kDefaultBlockSize;   // bytes of input a thread takes at a time
    const CountingUnit* unit = &counting_unit(Pretokenize::kWhitespace);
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

// Counts texts held in memory: next_block(block) fills `block` (it comes
// empty) with whole lines, the last ending with a line feed, and returns
// false when there are none left. Blocks are taken one per thread at a time,
// on the calling thread (next_block may thus take a lock the workers never
// hold, such as the interpreter's), and counted on options.threads threads.
// The counts equal those of a file holding the blocks one after the other.
CorpusCounts count_text_blocks(const std::function<bool(std::string& block)>& next_block,
                               const CountOptions& options);

// One corpus file, on the calling thread, as train_from_textfile reads it:
// counting threads would each hold a table of most of the corpus's words.
CorpusCounts count_corpus(const std::string& path, const CancelCheck& cancel = {});

}  // namespace quorvel::training

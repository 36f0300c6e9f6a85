// The phases of training: from counted words to a vocabulary.
//
// Each phase builds into a token list and index that the caller owns; the
// model installs the finished vocabulary only when every phase has succeeded,
// so a failure anywhere leaves the model's previous vocabulary untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_check.hpp"
#include "common/progress.hpp"
#include "model/vocabulary.hpp"
#include "training/corpus_reader.hpp"
#include "training/pretokenize.hpp"
#include "training/word_counts.hpp"

namespace quorvel::training {

// Refuses what would leave a broken model, before anything is read: a mode
// that is neither WORD nor BPE, user-defined symbols that cannot survive the
// vocabulary file (an empty line is skipped on loading, a line feed splits
// the entry in two), and WORD mode with pieces that keep whitespace (WORD
// encoding cuts text at whitespace, so no such entry could ever match).
// Throws std::invalid_argument naming the value.
void check_arguments(const std::vector<std::string>& user_defined_symbols, TokenizerMode mode,
                     Pretokenize pretokenize = Pretokenize::kWhitespace);

// Told, now and then during BPE merge learning, how many merge steps are
// done of the most that can run (a progress display; no effect on results).
using MergeProgress = std::function<void(uint64_t done, uint64_t most)>;

// The vocabulary learned from a corpus's counted units (words, pieces or, for
// superwords, lines, as `pretokenize` cuts them): the special tokens, then the
// most frequent words (WORD) or every byte and the merged symbols (BPE), then
// the user-defined symbols not yet present. Consumes `units`; calls `cancel`
// between phases and merge steps. The learning's passes that need no order
// run on `threads` threads (0: available_threads()): the vocabulary is the
// same for any number.
std::shared_ptr<const Vocabulary> learn_vocabulary(WordCounts&& units, uint64_t vocab_size,
                                                   const std::vector<std::string>& user_defined_symbols,
                                                   TokenizerMode mode, const CancelCheck& cancel = {},
                                                   const MergeProgress& progress = {},
                                                   Pretokenize pretokenize = Pretokenize::kWhitespace,
                                                   unsigned threads = 1);

// WORD mode: appends the most frequent words, highest count first and equal
// counts in byte order, skipping words already present (the special tokens)
// without spending budget. At most `vocab_size` words are taken; 0 means all.
// Calls `cancel` every few ten thousand words and comparisons.
void select_words(const WordCounts& words, uint64_t vocab_size, std::vector<std::string>& tokens,
                  TokenIndex& index, const CancelCheck& cancel = {});

// The most merge steps a BPE training runs, whatever `vocab_size` asks for.
inline constexpr uint64_t kMaxMergeSteps = 50001;

// BPE mode: appends every byte that occurs in a word (in the order the byte-
// ordered word list first shows them), then one merged symbol per merge step
// while the vocabulary is shorter than `vocab_size`, for at most
// kMaxMergeSteps steps. Consumes `words`. The symbols are numbered by their
// ids in `tokens`, which must therefore hold no more than a few thousand
// entries on entry (the special tokens, when training); std::length_error
// otherwise. Calls `cancel` every merge step and every million or so word
// bytes or list positions. Passes over every occurrence that need no order
// run on `threads` threads (1 or more); the merges are the same for any number.
void learn_bpe_merges(WordCounts&& words, uint64_t vocab_size, std::vector<std::string>& tokens,
                      TokenIndex& index, const CancelCheck& cancel = {}, const MergeProgress& progress = {},
                      unsigned threads = 1);

// Lines handed out a part at a time: lines(part, parts, visit) calls
// visit(line, count) for each line of part `part` of `parts`; the parts
// together hold every line of two or more bytes once (one-byte lines may be
// left out), and may be read on several threads at once.
using LineVisit = std::function<void(std::string_view line, uint64_t count)>;
using LineParts = std::function<void(std::size_t part, std::size_t parts, const LineVisit& visit)>;

// How far the merges of superwords go: until the vocabulary holds
// `vocab_size` entries, pairs spanning pieces from `cross_pieces_from` on.
struct MergePlan {
    uint64_t vocab_size = 0;
    uint64_t cross_pieces_from = 0;
};

// The merges of superwords, on the corpus's distinct `lines`: every byte of
// the lines becomes an entry, then `plan` (given the entries there are now)
// says how far merging goes. Merging runs on their leading_space pieces
// (exactly as a leading_space training does) until the vocabulary holds
// plan's `cross_pieces_from` entries, then pairs may span the pieces of a
// line, except a pair whose right symbol is the lone space that begins a
// piece. Otherwise as learn_bpe_merges. Consumes `lines` (the table is freed
// once the lines are laid out); after the last merge, calls `last_look` with
// the lines, spelled again from their symbols.
void learn_merges_across_pieces(WordCounts&& lines, const std::function<MergePlan(std::size_t entries)>& plan,
                                std::vector<std::string>& tokens, TokenIndex& index, const CancelCheck& cancel,
                                const MergeProgress& progress, const std::function<void(const LineParts&)>& last_look,
                                unsigned threads = 1);

// Superwords: the special tokens' successors in `tokens` become every byte of
// the corpus's distinct `lines`, then merged symbols as learn_merges_across_pieces
// learns them, a fifth of the merges inside pieces; a quarter more merges than
// `vocab_size` leaves room for are learned, and the learned entries that
// greedy longest-match encoding of the lines uses least are dropped again,
// down to `vocab_size` entries. Consumes `lines`. The encoding of the lines
// runs on `threads` threads (0: available_threads()); the result is the same
// for any number.
void learn_superwords(WordCounts&& lines, uint64_t vocab_size, std::vector<std::string>& tokens, TokenIndex& index,
                      const CancelCheck& cancel = {}, const MergeProgress& progress = {}, unsigned threads = 1);

// --- a whole training, as the module's train methods and the command run it (train.cpp) ---

// What a training is asked for, besides its corpus.
struct TrainingSettings {
    uint64_t vocab_size = 10000;
    TokenizerMode mode = TokenizerMode::WORD;
    std::vector<std::string> user_defined_symbols;
    Pretokenize pretokenize = Pretokenize::kWhitespace;
    // Threads for the parts of learning that split without changing the
    // result (0: available_threads()); the trainings that count a corpus set
    // it to their counting threads.
    unsigned threads = 0;
};

// Counts the corpora `input` reads by `options` (its unit, threads and cancel),
// showing the bytes counted as the phase "counting".
CorpusCounts count_showing_progress(InputBlocks& input, CountOptions options, Progress& progress);

// learn_vocabulary on `units` with the settings, its phases shown on
// `progress`; `cancel` runs between phases and merge steps.
std::shared_ptr<const Vocabulary> learn_showing_progress(WordCounts&& units, const TrainingSettings& settings,
                                                         Progress& progress, const CancelCheck& cancel);

// Trains on the corpus files at `paths` read as one (corpus_reader.hpp),
// counting on `threads` threads (0: available_threads()): checks the
// settings first (std::invalid_argument), then counts, learns and prepares
// the vocabulary for encoding. The caller installs it; nothing is written on
// standard output. A file that cannot be read throws FileError.
std::shared_ptr<const Vocabulary> train_on_corpora(const std::vector<std::string>& paths,
                                                   const TrainingSettings& settings, unsigned threads,
                                                   Progress& progress, const CancelCheck& cancel);

// The same for texts handed over in blocks (count_text_blocks).
std::shared_ptr<const Vocabulary> train_on_text_blocks(const std::function<bool(std::string& block)>& next_block,
                                                       const TrainingSettings& settings, unsigned threads,
                                                       Progress& progress, const CancelCheck& cancel);

}  // namespace quorvel::training

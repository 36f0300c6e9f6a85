// The phases of training, shared by train.cpp, word_vocab.cpp and bpe_merges.cpp.
//
// Each phase builds into vocabulary containers that the caller owns; the model
// installs them only when every phase has succeeded, so a failure anywhere
// leaves the model's previous vocabulary untouched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/token_index.hpp"
#include "training/word_counts.hpp"

namespace quorvel::training {

// What reading a corpus yields: its distinct words with their counts, and its
// number of lines (a last line without a line feed counts; an empty file has none).
struct CorpusCounts {
    WordCounts words;
    uint64_t lines = 0;
};

// Reads the corpus file at `path` in large chunks and counts its words, and
// its lines when `count_lines` (otherwise `lines` stays 0).
// Throws std::runtime_error "Impossible to open file" when the path cannot be
// opened or names a directory, and "Cannot read file" when reading fails later.
CorpusCounts count_corpus(const std::string& path, bool count_lines = true);

// WORD mode: appends the most frequent words, highest count first and equal
// counts in byte order, skipping words already present (the special tokens)
// without spending budget. At most `vocab_size` words are taken; 0 means all.
void select_words(const WordCounts& words, uint64_t vocab_size, std::vector<std::string>& vocab,
                  TokenIndex& index);

// The most merge steps a BPE training runs, whatever `vocab_size` asks for.
inline constexpr uint64_t kMaxMergeSteps = 50001;

// BPE mode: appends every byte that occurs in a word (in the order the byte-
// ordered word list first shows them), then one merged symbol per merge step
// while the vocabulary is shorter than `vocab_size`, for at most
// kMaxMergeSteps steps. Consumes `words`. `heap_pairs` tunes speed only: how
// many of the most frequent pairs the priority queue keeps in its heap rather
// than on its waiting list; by default it follows the steps left. Tests pass
// small fixed sizes to exercise the waiting list and the trimming.
inline constexpr uint64_t kAutomaticHeapPairs = 0;
void learn_bpe_merges(WordCounts&& words, uint64_t vocab_size, std::vector<std::string>& vocab,
                      TokenIndex& index, uint64_t heap_pairs = kAutomaticHeapPairs);

}  // namespace quorvel::training

// Counting the units of a text held in memory: the piece of corpus counting
// that tools run on many threads at once, each thread on its own blocks of
// whole lines and into its own table, the tables merged at the end.
#pragma once

#include <cstdint>
#include <string_view>

#include "training/word_counts.hpp"

namespace quorvel::training {

// Counts every word of `text` (whitespace word splitting) into `words`.
// `text` must not cut a word in two: blocks that end after a separator never do.
void count_words(std::string_view text, WordCounts& words);

// Counts every piece of `text` by the leading_space rule (pretokenize.hpp)
// into `pieces`; `text` must be whole lines.
void count_leading_space_pieces(std::string_view text, WordCounts& pieces);

// Counts every non-empty line of `text`, without its line feed, into `lines`
// (the units superwords training learns from); `text` must be whole lines.
void count_nonempty_lines(std::string_view text, WordCounts& lines);

// The number of line feeds (0x0A) in `text`.
uint64_t count_line_feeds(std::string_view text);

// Adds every word of `part` with its count to `total`; `part` is left empty.
void merge_counts(WordCounts& total, WordCounts&& part);

}  // namespace quorvel::training

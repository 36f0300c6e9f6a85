// The subcommands (one file each) and what they share: the options every
// command understands the same way, loading a vocabulary, and counting a
// corpus on threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/id_formats.hpp"
#include "cli/options.hpp"
#include "cli/progress.hpp"
#include "model/vocabulary.hpp"
#include "training/word_counts.hpp"

namespace quorvel::cli {

// Each takes the arguments after its name and returns the exit status.
int run_train(std::span<const char* const> arguments);    // train_command.cpp
int run_count(std::span<const char* const> arguments);    // count_command.cpp
int run_encode(std::span<const char* const> arguments);   // encode_command.cpp
int run_decode(std::span<const char* const> arguments);   // decode_command.cpp

// --- shared options (command_support.cpp) ---
// Option specs every command that reads corpora takes.
inline constexpr OptionSpec kThreadsOption{"threads", 't', true};
inline constexpr OptionSpec kBlockSizeOption{"block-size", 0, true};
inline constexpr OptionSpec kQuietOption{"quiet", 'q', false};
inline constexpr OptionSpec kOutputOption{"output", 'o', true};
inline constexpr OptionSpec kModeOption{"mode", 0, true};

// The processors this process may run on.
unsigned machine_threads();
// --threads, the machine's processors when absent.
unsigned thread_count(const Options& options);
// --block-size: the bytes of input each thread takes at a time.
std::size_t block_size(const Options& options);
// --mode word|bpe, required.
TokenizerMode mode_of(const Options& options);
// --format ids|npy|bin, ids when absent; refuses --dtype with ids.
IdFormat id_format_of(const Options& options);
// --dtype uint16|uint32|int32, int32 when absent.
IdType id_type_of(const Options& options);

// Reads the vocabulary file at `path` for `mode`, with the reason it fails
// ("cannot open vocab.txt: No such file or directory").
std::shared_ptr<const Vocabulary> load_vocabulary(const std::string& path, TokenizerMode mode);

// --- counting corpora on threads (corpus_counting.cpp) ---
struct CorpusCount {
    training::WordCounts words;
    uint64_t lines = 0;
};

// Counts the words and lines of the corpora at `paths` (read as one, as
// input.hpp says), each of `threads` threads counting whole-line blocks
// into a table of its own, merged at the end.
CorpusCount count_corpora(const std::vector<std::string>& paths, unsigned threads, std::size_t block_size,
                          Progress& progress);

}  // namespace quorvel::cli

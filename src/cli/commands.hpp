// The subcommands (one file each) and what they share: the options every
// command understands the same way, loading a vocabulary, and opening the
// output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"
#include "common/progress.hpp"
#include "common/output_file.hpp"
#include "model/id_formats.hpp"
#include "model/vocabulary.hpp"
#include "training/corpus_reader.hpp"
#include "training/count_file.hpp"

namespace quorvel::cli {

// Each takes the arguments after its name and returns the exit status.
int run_train(std::span<const char* const> arguments);    // train_command.cpp
int run_count(std::span<const char* const> arguments);    // count_command.cpp
int run_encode(std::span<const char* const> arguments);   // encode_command.cpp
int run_decode(std::span<const char* const> arguments);   // decode_command.cpp

// --- shared options (command_support.cpp) ---
inline constexpr OptionSpec kBlockSizeOption{"block-size", 0, "BYTES",
                                             "input each thread takes at a time (default 256 KiB)"};
inline constexpr OptionSpec kQuietOption{"quiet", 'q', "", "no progress line"};
inline constexpr OptionSpec kModelOption{"model", 'm', "VOCAB", "the vocabulary file", false,
                                         "vocab vocab-file vocabulary model-file"};
inline constexpr OptionSpec kPretokenizeOption{
    "pretokenize", 0, "RULE",
    "how the corpus is cut into units: whitespace (the default: words, whitespace dropped), leading_space "
    "(bpe: a word keeps the space before it, whitespace runs are units too), superwords (bpe: as "
    "leading_space, then entries that span words)"};
inline constexpr OptionSpec kFormatOption{"format", 0, "FORMAT",
                                          "ids, npy or bin (default: npy for a .npy file, bin for a .bin file, "
                                          "otherwise ids)"};
// Options whose help each command words its own way.
constexpr OptionSpec threads_option(std::string_view help) {
    return {"threads", 't', "N", help, false, "num-threads jobs workers"};
}
constexpr OptionSpec mode_option(std::string_view help) { return {"mode", 0, "word|bpe", help}; }
constexpr OptionSpec output_option(std::string_view value_name, std::string_view help) {
    return {"output", 'o', value_name, help};
}

// Shows the help and returns true when it was asked for.
bool show_help(const Options& options, const CommandHelp& help, std::span<const OptionSpec* const> specs);
// The threads option: the processors this process may use when absent or 0.
unsigned thread_count(const Options& options, const OptionSpec& threads);
// --block-size: the bytes of input each thread takes at a time.
std::size_t block_size(const Options& options);
// The mode option, word|bpe in any case, required.
TokenizerMode mode_of(const Options& options, const OptionSpec& mode);

// --pretokenize: the rule its value names, `fallback` when it is absent.
training::Pretokenize pretokenize_of(const Options& options,
                                     training::Pretokenize fallback = training::Pretokenize::kWhitespace);
// Refuses a --pretokenize other than the rule `counts` were cut by (count
// files carry their rule; a different one given as well is a mistake).
void refuse_other_rule(const Options& options, const training::CountFileMerge& counts,
                       const std::vector<std::string>& paths);
// The threads and block size the options ask for counting units of `rule`, a
// Ctrl-C stopping it.
training::CountOptions count_options_of(const Options& options, const OptionSpec& threads,
                                        training::Pretokenize rule);
// Counts the corpora at `paths`, showing the bytes counted; `inputs_opened`
// runs once every input is open (the commands open their output there, so
// that a missing input is reported first).
training::CorpusCounts count_with_progress(const std::vector<std::string>& paths, training::CountOptions counting,
                                           Progress& progress, const std::function<void()>& inputs_opened);

// Reads the vocabulary file at `path` for `mode` (interruptible while it
// waits for a FIFO's writer).
std::shared_ptr<const Vocabulary> load_vocabulary(const std::string& path, TokenizerMode mode);

// --- what encode and decode share (command_support.cpp) ---
// Their options about ids that each words its own way (besides -m and --format).
struct IdOptionSpecs {
    const OptionSpec& mode;
    const OptionSpec& dtype;  // uint16|uint32|int32, for npy and bin
    const OptionSpec& eos;
};
// What those options ask for.
struct IdOptions {
    std::string vocabulary_path;  // -m
    TokenizerMode mode;
    IdFormat format;
    IdType type;                  // int32 unless --dtype says otherwise
    bool type_given;              // --dtype was given
    bool eos;
};
// `guessed` is the format without --format: what the file's name or bytes tell.
IdOptions id_options_of(const Options& options, const IdOptionSpecs& specs, IdFormat guessed);
// The vocabulary of `ids`; refuses --eos when it has no "<eos>".
std::shared_ptr<const Vocabulary> load_vocabulary(const Options& options, const IdOptions& ids);

// Refuses an output that names one of `inputs` (or the same file through
// another name): writing it would replace a file the command reads.
void refuse_output_among_inputs(const Options& options, const std::string& output,
                                const std::vector<std::string>& inputs);
// Refuses corpora that are count files (by their first line): read as text
// they would train or count their counts; `option` (--counts, --merge) is how
// the command takes them.
void refuse_count_files_as_corpora(const Options& options, const std::vector<std::string>& inputs,
                                   std::string_view option);

// The output at `path`, or standard output for "-"; a second Ctrl-C removes
// its temporary, and a Ctrl-C before its rename leaves the previous file.
std::unique_ptr<OutputFile> open_output(const std::string& path);

}  // namespace quorvel::cli

// Options every command reads the same way, loading a vocabulary, and the output.
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/interrupt.hpp"
#include "common/fixed_texts.hpp"
#include "common/input_blocks.hpp"
#include "common/posix_file.hpp"
#include "common/quoted.hpp"
#include "common/threads.hpp"
#include "model/vocab_file.hpp"
#include "training/training.hpp"

namespace quorvel::cli {

namespace {

// Upper bound for the threads option.
constexpr uint64_t kMaxThreads = 1024;
// Upper bound for --block-size: 1 GiB.
constexpr uint64_t kMaxBlockSize = uint64_t{1} << 30;

}  // namespace

bool show_help(const Options& options, const CommandHelp& help, std::span<const OptionSpec* const> specs) {
    // When this returns true, the caller returns 0 at once, as run_count does.
    if (!options.help()) return false;
    std::fputs(help_text(help, specs).c_str(), stdout);
    return true;
}

unsigned thread_count(const Options& options, const OptionSpec& threads) {
    // 0, as num_threads=0 in Python: every processor the process may use.
    const auto asked = static_cast<unsigned>(options.number(threads, 0, 0, kMaxThreads));
    // Zero, also the value when the option is absent, asks for available_threads.
    return asked == 0 ? available_threads() : asked;
}

std::size_t block_size(const Options& options) {
    return static_cast<std::size_t>(options.number(kBlockSizeOption, kDefaultBlockSize, 1, kMaxBlockSize));
}

TokenizerMode mode_of(const Options& options, const OptionSpec& mode) {
    if (!options.has(mode)) options.refuse("missing --mode word|bpe");
    // Any accepted value other than "bpe" gives WORD.
    return options.choice(mode, "", {"word", "bpe"}) == "bpe" ? TokenizerMode::BPE : TokenizerMode::WORD;
}

training::Pretokenize pretokenize_of(const Options& options, training::Pretokenize fallback) {
    if (!options.has(kPretokenizeOption)) return fallback;
    const std::string name =
        options.choice(kPretokenizeOption, "", {"whitespace", "leading_space", "superwords"});
    return *training::pretokenize_named(name);
}

void refuse_other_rule(const Options& options, const training::CountFileMerge& counts,
                       const std::vector<std::string>& paths) {
    const training::Pretokenize given = pretokenize_of(options, counts.pretokenize());
    // Because the counts' own rule is the fallback, an absent --pretokenize always passes; only an
    // explicit different rule is refused, and the message names only the first path.
    if (given == counts.pretokenize()) return;
    options.refuse("'" + paths.front() + "' was counted with --pretokenize " +
                   std::string(training::pretokenize_name(counts.pretokenize())) + ", not " +
                   std::string(training::pretokenize_name(given)));
}

training::CountOptions count_options_of(const Options& options, const OptionSpec& threads,
                                        training::Pretokenize rule) {
    training::CountOptions counting;
    // The rule's counting unit also supplies the block_ends that count_with_progress gives
    // InputBlocks.
    counting.unit = &training::counting_unit(rule);
    counting.threads = thread_count(options, threads);
    counting.block_size = block_size(options);
    counting.cancel = interrupt_check();
    return counting;
}

training::CorpusCounts count_with_progress(const std::vector<std::string>& paths, training::CountOptions counting,
                                           Progress& progress, const std::function<void()>& inputs_opened) {
    // The inputs are opened here, before inputs_opened runs.
    InputBlocks input(paths, counting.block_size, counting.unit->block_ends, counting.cancel);
    inputs_opened();
    return training::count_showing_progress(input, counting, progress);
}

std::shared_ptr<const Vocabulary> load_vocabulary(const std::string& path, TokenizerMode mode) {
    std::shared_ptr<const Vocabulary> vocabulary;
    try {
        // A length_error from reading becomes a failure that names the path.
        vocabulary = std::make_shared<const Vocabulary>(read_vocabulary_file(path, interrupt_check()), mode);
    } catch (const std::length_error& error) {
        fail("cannot read " + path + ": " + error.what());
    }
    // Every id would be unknown: a wrong or truncated file, not a vocabulary to work with.
    if (vocabulary->size() == 0) fail(path + " holds no vocabulary entries (it is empty or blank lines only)");
    return vocabulary;
}

IdOptions id_options_of(const Options& options, const IdOptionSpecs& specs, IdFormat guessed) {
    IdOptions ids;
    ids.vocabulary_path = options.required(kModelOption);
    ids.mode = mode_of(options, specs.mode);
    // A guessed format counts too, so an input taken as ids by its name also refuses --dtype.
    ids.format = options.has(kFormatOption) ? id_format_named(options.choice(kFormatOption, "", {"ids", "npy", "bin"}))
                                            : guessed;
    ids.type_given = options.has(specs.dtype);
    if (ids.format == IdFormat::kIds && ids.type_given) options.refuse("--dtype is for --format npy and bin");
    ids.type = id_type_named(options.choice(specs.dtype, "int32", {"uint16", "uint32", "int32"}));
    ids.eos = options.has(specs.eos);
    return ids;
}

std::shared_ptr<const Vocabulary> load_vocabulary(const Options& options, const IdOptions& ids) {
    auto vocabulary = load_vocabulary(ids.vocabulary_path, ids.mode);
    // An eos_id below 0 marks a vocabulary without "<eos>"; without --eos this is not checked.
    if (ids.eos && vocabulary->eos_id < 0) {
        options.refuse("--eos needs an entry \"" + std::string(kEosToken) + "\", and " + ids.vocabulary_path +
                       " has none");
    }
    return vocabulary;
}

void refuse_output_among_inputs(const Options& options, const std::string& output,
                                const std::vector<std::string>& inputs) {
    // Standard output never counts as naming an input file.
    if (output == "-") return;
    for (const std::string& input : inputs) {
        // Standard input is compared by its descriptor, so an -o naming the file redirected into
        // it is refused as well.
        if (input == "-" ? same_file(output, STDIN_FILENO) : same_file(output, input)) {
            const std::string named = input == "-" ? "standard input" : quoted_cut(input);
            // The input's name is appended only when it differs from the output's.
            options.refuse("the output " + quoted_cut(output) + " is also an input" +
                           (input == output ? "" : " (" + named + ")") +
                           ": writing it would replace what is read; choose another -o");
        }
    }
}

void refuse_count_files_as_corpora(const Options& options, const std::vector<std::string>& inputs,
                                   std::string_view option) {
    for (const std::string& input : inputs) {
        // Standard input is not examined.
        if (input == "-") continue;
        // Only the first kCountFileHeaderBytes of a regular file are read to tell a count file.
        if (training::begins_as_count_file(first_bytes_of_regular_file(input, training::kCountFileHeaderBytes))) {
            options.refuse(quoted_cut(input) + " is a count file, not a corpus: give " + std::string(option) +
                           " to read count files");
        }
    }
}

std::unique_ptr<OutputFile> open_output(const std::string& path) {
    if (path == "-") return std::make_unique<OutputFile>(STDOUT_FILENO, "standard output", interrupt_check());
    return std::make_unique<OutputFile>(path, interrupt_check(), register_temporary);
}

}  // namespace quorvel::cli

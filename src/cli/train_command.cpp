// quorvel train: a vocabulary file from corpora, or from count files.
#include <optional>
#include <stdexcept>

#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "common/progress.hpp"
#include "model/vocab_file.hpp"
#include "training/count_file.hpp"
#include "training/training.hpp"

namespace quorvel::cli {

namespace {

constexpr CommandHelp kHelp{
    R"(usage: quorvel train CORPUS... --mode word|bpe --vocab-size N -o VOCAB [options]
       quorvel train --counts COUNTS... --mode word|bpe --vocab-size N -o VOCAB)",
    R"(Learns a vocabulary and writes it as a vocabulary file (one entry per line),
byte for byte the file that TokenizerModel.train (train_from_textfile, for the
default --pretokenize whitespace) followed by save_model gives for the same
corpus and arguments. Count files say how their corpus was cut: training from
them follows that rule.

Several corpus files train as their contents one after the other, with a line
feed added after each non-empty file that does not end with one. "-" reads
standard input.)",
    ""};

constexpr OptionSpec kMode = mode_option("word: the most frequent whole words; bpe: byte merges");
constexpr OptionSpec kVocabSize{"vocab-size", 0, "N",
                                "word: how many words follow the four special tokens (0: all); bpe: merging goes "
                                "on while the vocabulary is shorter than N"};
constexpr OptionSpec kSymbol{"symbol", 0, "S", "a user-defined symbol appended last (repeat for more)", true,
                             "user-defined-symbols user-defined-symbol symbols"};
constexpr OptionSpec kCounts{"counts", 0, "", "the arguments are count files (quorvel count)"};
constexpr OptionSpec kOutput = output_option("VOCAB", "the vocabulary file to write");
constexpr OptionSpec kThreads = threads_option("threads counting the corpus and learning (0, the default: every processor)");
constexpr const OptionSpec* kSpecs[] = {&kMode,    &kVocabSize,         &kSymbol,          &kCounts,     &kOutput,
                                        &kThreads, &kPretokenizeOption, &kBlockSizeOption, &kQuietOption};

}  // namespace

// Every argument check comes before any file is opened, so a usage error never creates or touches
// the output.
int run_train(std::span<const char* const> arguments) {
    const Options options("train", arguments, kSpecs);
    if (show_help(options, kHelp, kSpecs)) return 0;
    const TokenizerMode mode = mode_of(options, kMode);
    if (!options.has(kVocabSize)) options.refuse("missing --vocab-size N");
    const uint64_t vocab_size = options.number(kVocabSize, 0, 0, UINT64_MAX);
    const std::vector<std::string> symbols = options.values(kSymbol);
    const std::vector<std::string>& inputs = options.positionals();
    const bool from_counts = options.has(kCounts);
    if (inputs.empty()) options.refuse(from_counts ? "no count file given" : "no corpus given");
    const std::string output_path = options.required(kOutput);
    refuse_output_among_inputs(options, output_path, inputs);
    if (!from_counts) refuse_count_files_as_corpora(options, inputs, "--counts");
    // The rule from the options applies to corpora; with --counts it is replaced by the count
    // files' own rule below.
    training::Pretokenize rule = pretokenize_of(options);
    Progress progress(options.has(kQuietOption));

    // 1. The units; every input is opened, and then the output, before the long work.
    training::WordCounts words;
    // Opened only once every input has been opened, so a missing or unreadable input fails before
    // the output exists.
    std::unique_ptr<OutputFile> output;
    // Only the --counts path builds it; emplace opens every count file up front, with the
    // interrupt check passed in.
    std::optional<training::CountFileMerge> counts;
    if (from_counts) {
        // Count files say how their corpus was cut; training follows them.
        counts.emplace(inputs, interrupt_check());
        refuse_other_rule(options, *counts, inputs);
        // Training then follows the rule recorded in the count files, not the --pretokenize value.
        rule = counts->pretokenize();
    }
    try {
        // This runs after the count files' rule is known, so the symbols and mode are checked
        // against the rule training will really use (for example, word mode with a rule other than
        // whitespace).
        training::check_arguments(symbols, mode, rule);
    } catch (const std::invalid_argument& error) {
        // The core's invalid_argument message becomes a command refusal, so a bad symbol is
        // reported like any other bad option.
        options.refuse(error.what());
    }
    if (from_counts) {
        output = open_output(output_path);
        progress.start_phase("reading counts");
        // The first callback adds each unit with its count to the same table corpus counting
        // fills; the second only advances the progress display and ignores its argument.
        counts->for_each([&](std::string_view unit, uint64_t count) { words.add(unit, count); },
                         [&](uint64_t) { progress.tick(); });
    } else {
        // Handed to count_with_progress so the output opens at the point that function chooses,
        // after the corpora are open and before counting runs.
        const auto open = [&] { output = open_output(output_path); };
        words = count_with_progress(inputs, count_options_of(options, kThreads, rule), progress, open).words;
    }

    // 2. The vocabulary; BPE shows the merges done of the most that can run.
    const training::TrainingSettings settings{vocab_size, mode, symbols, rule, thread_count(options, kThreads)};
    // The words are moved in and not used again; interrupt_check lets an interrupt stop learning
    // by throwing before anything is written.
    const auto vocabulary = training::learn_showing_progress(std::move(words), settings, progress, interrupt_check());

    // 3. The vocabulary file.
    progress.start_phase("writing");
    write_vocabulary(*output, vocabulary->tokens);
    // Reached only after the whole vocabulary is written; an exception from writing leaves the
    // output uncommitted.
    output->commit();
    return 0;
}

}  // namespace quorvel::cli

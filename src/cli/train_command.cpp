// quorvel train: a vocabulary file from corpora, or from count files.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/count_file.hpp"
#include "cli/input.hpp"
#include "cli/errors.hpp"
#include "cli/interrupt.hpp"
#include "cli/output.hpp"
#include "training/training.hpp"

namespace quorvel::cli {

namespace {

constexpr const char* kHelp = R"(usage: quorvel train CORPUS... --mode word|bpe --vocab-size N -o VOCAB [options]
       quorvel train --counts COUNTS... --mode word|bpe --vocab-size N -o VOCAB

Learns a vocabulary and writes it as a vocabulary file (one entry per line),
byte for byte the file that TokenizerModel.train_from_textfile followed by
save_model gives for the same corpus and arguments.

Several corpus files train as their contents one after the other, with a line
feed added after each non-empty file that does not end with one. "-" reads
standard input.

options:
  --mode word|bpe      word: the most frequent whole words; bpe: byte merges
  --vocab-size N       word: how many words follow the four special tokens
                       (0: all); bpe: merging goes on while the vocabulary is
                       shorter than N
  --symbol S           a user-defined symbol appended last (repeat for more)
  --counts             the arguments are count files (quorvel count)
  -o, --output VOCAB   the vocabulary file to write
  -t, --threads N      threads counting the corpus (default: every processor)
  --block-size BYTES   input each thread takes at a time (default 2 MiB)
  -q, --quiet          no progress line
  -h, --help           this help
)";

constexpr OptionSpec kSpecs[] = {
    kModeOption,
    {"vocab-size", 0, true},
    {"symbol", 0, true, true},
    {"counts", 0, false},
    kOutputOption,
    kThreadsOption,
    kBlockSizeOption,
    kQuietOption,
};

// The check the core polls between phases and merge steps: a Ctrl-C stops
// the training, and the progress line's clock moves on.
struct TrainingCheck {
    Progress& progress;
    static void poll(void* context) {
        check_interrupted();
        static_cast<TrainingCheck*>(context)->progress.tick();
    }
};

}  // namespace

int run_train(std::span<const char* const> arguments) {
    const Options options("train", arguments, kSpecs);
    if (options.help()) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    const TokenizerMode mode = mode_of(options);
    if (!options.has("vocab-size")) options.refuse("missing --vocab-size N");
    const uint64_t vocab_size = options.number("vocab-size", 0, 0, UINT64_MAX);
    const std::vector<std::string> symbols = options.values("symbol");
    try {
        training::check_arguments(symbols, mode);
    } catch (const std::invalid_argument& error) {
        options.refuse(error.what());
    }
    const std::vector<std::string>& inputs = options.positionals();
    const bool from_counts = options.has("counts");
    if (inputs.empty()) options.refuse(from_counts ? "no count file given" : "no corpus given");
    const std::string output_path = options.required("output");
    const unsigned threads = thread_count(options);
    const std::size_t block = block_size(options);

    // Every input is checked, and the output opened, before the long work.
    if (!from_counts) check_inputs(inputs);
    OutputFile output(output_path);
    Progress progress(options.has("quiet"));
    training::WordCounts words;
    if (from_counts) {
        progress.start_phase("reading counts");
        CountFileMerge(inputs).for_each([&](std::string_view word, uint64_t count) { words.add(word, count); },
                                        [&](uint64_t) { progress.tick(); });
    } else {
        words = count_corpora(inputs, threads, block, progress).words;
    }

    progress.start_phase(mode == TokenizerMode::BPE ? "laying out words" : "ranking words");
    TrainingCheck check{progress};
    // BPE: once the words are laid out, the merges done of the most that can run.
    bool merging = false;
    const training::MergeProgress merges = [&](uint64_t done, uint64_t most) {
        if (!merging) {
            progress.start_steps("learning merges", most, "merges");
            merging = true;
        }
        progress.update(done);
    };
    const auto vocabulary = training::learn_vocabulary(std::move(words), vocab_size, symbols, mode,
                                                       CancelCheck(TrainingCheck::poll, &check), merges);
    progress.start_phase("writing");
    for (const std::string& token : vocabulary->tokens) {
        output.write(token);
        output.write("\n");
    }
    output.commit();
    return 0;
}

}  // namespace quorvel::cli

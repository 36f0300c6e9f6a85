// train_from_textfile: argument checks, the progress lines, and the course of
// a training call from reading the corpus to installing the result.
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/fixed_texts.hpp"
#include "common/quoted.hpp"
#include "common/threads.hpp"
#include "model/tokenizer_model.hpp"
#include "training/corpus_reader.hpp"
#include "training/training.hpp"

namespace quorvel {

namespace {

// Writes one progress line to the process's own standard output, at once.
void print_progress(std::string_view line) {
    // fwrite takes the view's bytes with their length, so the line needs no terminating null byte.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing after each line makes it visible at once even when standard output is a pipe or a
    // file and would otherwise be held in a buffer.
    std::fflush(stdout);
}

}  // namespace

namespace training {

void check_arguments(const std::vector<std::string>& user_defined_symbols, TokenizerMode mode,
                     Pretokenize pretokenize) {
    // The mode is reported as its integer value, since a value outside the enumeration has no name
    // to print.
    if (mode != TokenizerMode::WORD && mode != TokenizerMode::BPE) {
        throw std::invalid_argument(std::string(kInvalidMode) + std::to_string(static_cast<int32_t>(mode)));
    }
    // The pretokenize rule is checked only for WORD mode; BPE accepts any of them.
    if (mode == TokenizerMode::WORD && pretokenize != Pretokenize::kWhitespace) {
        throw std::invalid_argument(std::string(kWordNeedsWhitespace) + std::string(pretokenize_name(pretokenize)));
    }
    for (const std::string& symbol : user_defined_symbols) {
        if (symbol.empty()) throw std::invalid_argument(std::string(kEmptyUserSymbol) + quoted(symbol));
        if (symbol.find('\n') != std::string::npos) {
            throw std::invalid_argument(std::string(kUserSymbolWithLineFeed) + quoted(symbol));
        }
    }
}

std::shared_ptr<const Vocabulary> learn_vocabulary(WordCounts&& units, uint64_t vocab_size,
                                                   const std::vector<std::string>& user_defined_symbols,
                                                   TokenizerMode mode, const CancelCheck& cancel,
                                                   const MergeProgress& progress, Pretokenize pretokenize,
                                                   unsigned threads) {
    // The token list and index start empty and get the special tokens first, so those hold the
    // lowest ids; learn_bpe_merges relies on few entries being present on entry.
    std::vector<std::string> tokens;
    TokenIndex index;
    seed_special_tokens(tokens, index);
    if (mode == TokenizerMode::WORD) {
        // Here units is only read, not moved from; it is freed by whoever owns the moved-from
        // table.
        select_words(units, vocab_size, tokens, index, cancel);
    } else if (pretokenize == Pretokenize::kSuperwords) {
        learn_superwords(std::move(units), vocab_size, tokens, index, cancel, progress, threads);
    } else {
        // learn_bpe_merges needs one or more threads, so 0 is resolved here to
        // available_threads(); learn_superwords resolves 0 itself.
        learn_bpe_merges(std::move(units), vocab_size, tokens, index, cancel, progress,
                         threads == 0 ? available_threads() : threads);
    }
    // One more poll after the last learning phase, so a cancellation requested near its end still
    // stops the training before the vocabulary is built.
    cancel();
    // The user-defined symbols come after the budget is spent, so they are not counted against
    // vocab_size and the vocabulary can end up longer than vocab_size.
    for (const std::string& symbol : user_defined_symbols) add_token(tokens, index, symbol);
    return std::make_shared<const Vocabulary>(std::move(tokens), std::move(index), mode);
}

namespace {

// The check learning polls: the caller's, and the progress line's clock.
struct ProgressCheck {
    // Both are references, so a ProgressCheck must not outlive the check and progress it was made
    // from; it lives only for one learn_showing_progress call.
    const CancelCheck& cancel;
    Progress& progress;
    // Calls the caller's check first, then ticks the progress clock, so every place learning polls
    // for cancellation also keeps the progress line moving.
    static void poll(void* context) {
        auto& self = *static_cast<ProgressCheck*>(context);
        self.cancel();
        self.progress.tick();
    }
};

}  // namespace

CorpusCounts count_showing_progress(InputBlocks& input, CountOptions options, Progress& progress) {
    progress.start_bytes("counting", input.total_bytes());
    // options is a copy, so installing this callback leaves the caller's options unchanged; the
    // total is ignored because start_bytes was already given it.
    options.progress = [&](uint64_t done, uint64_t) { progress.update(done); };
    return count_corpora(input, options);
}

std::shared_ptr<const Vocabulary> learn_showing_progress(WordCounts&& units, const TrainingSettings& settings,
                                                         Progress& progress, const CancelCheck& cancel) {
    const bool bpe = settings.mode == TokenizerMode::BPE;
    progress.start_phase(bpe ? "laying out words" : "ranking words");
    ProgressCheck check{cancel, progress};
    bool merging = false;
    // The first report switches the display from the layout phase to counting merge steps, using
    // that report's `most` as the total; later reports only update. WORD mode never reports
    // merges, so it stays on "ranking words".
    const MergeProgress merges = [&](uint64_t done, uint64_t most) {
        if (!merging) {
            progress.start_steps("learning merges", most, "merges");
            merging = true;
        }
        progress.update(done);
    };
    return learn_vocabulary(std::move(units), settings.vocab_size, settings.user_defined_symbols, settings.mode,
                            CancelCheck(ProgressCheck::poll, &check), merges, settings.pretokenize, settings.threads);
}

namespace {

// The part of a training after counting: learning (on the counting's
// threads), then the encoding index.
std::shared_ptr<const Vocabulary> learn_and_prepare(CorpusCounts&& counts, const TrainingSettings& settings,
                                                    unsigned threads, Progress& progress, const CancelCheck& cancel) {
    // A copy, so the counting's thread count can replace the settings' without changing the
    // caller's settings.
    TrainingSettings learning = settings;
    learning.threads = threads;
    auto learned = learn_showing_progress(std::move(counts.words), learning, progress, cancel);
    progress.start_phase("preparing to encode");
    // The encoding index is built before the progress line is cleared and before the vocabulary is
    // returned for the caller to install.
    learned->prepare_encoding(cancel);
    progress.clear();
    return learned;
}

CountOptions counting(const TrainingSettings& settings, unsigned threads, const CancelCheck& cancel) {
    // The settings are checked before any input is opened, so bad settings throw
    // std::invalid_argument without reading a byte of corpus.
    check_arguments(settings.user_defined_symbols, settings.mode, settings.pretokenize);
    CountOptions options;
    options.threads = threads;
    // The unit's block_ends is what the input reader uses to cut blocks, so each block ends where
    // the unit's counting function expects it to.
    options.unit = &counting_unit(settings.pretokenize);
    options.cancel = cancel;
    return options;
}

}  // namespace

std::shared_ptr<const Vocabulary> train_on_corpora(const std::vector<std::string>& paths,
                                                   const TrainingSettings& settings, unsigned threads,
                                                   Progress& progress, const CancelCheck& cancel) {
    const CountOptions options = counting(settings, threads, cancel);
    InputBlocks input(paths, options.block_size, options.unit->block_ends, cancel);
    return learn_and_prepare(count_showing_progress(input, options, progress), settings, threads, progress, cancel);
}

std::shared_ptr<const Vocabulary> train_on_text_blocks(const std::function<bool(std::string& block)>& next_block,
                                                       const TrainingSettings& settings, unsigned threads,
                                                       Progress& progress, const CancelCheck& cancel) {
    CountOptions options = counting(settings, threads, cancel);
    // The byte total is given as 0 because blocks are handed over one at a time and their sum is
    // not known in advance.
    progress.start_bytes("counting", 0);  // a total unknown until the last block
    options.progress = [&](uint64_t done, uint64_t) { progress.update(done); };
    return learn_and_prepare(count_text_blocks(next_block, options), settings, threads, progress, cancel);
}

}  // namespace training

void TokenizerModel::train_from_textfile(const std::string& input_file, uint64_t vocab_size,
                                         const std::vector<std::string>& user_defined_symbols,
                                         TokenizerMode mode, const CancelCheck& cancel) {
    // Uses the default whitespace pretokenize rule, so the WORD-mode pretokenize check always
    // passes here.
    training::check_arguments(user_defined_symbols, mode);
    const bool bpe = mode == TokenizerMode::BPE;
    // Printed before the lock: a training that waits for another operation has
    // already announced itself.
    if (bpe) print_progress(kStartTrainBpe);

    // The recursive mutex is held through counting, learning and installing, so other operations
    // on this model wait until the training ends.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    training::CorpusCounts corpus = training::count_corpus(input_file, cancel);
    if (bpe) {
        char digits[24];
        // to_chars writes no terminator, so the text runs up to the returned end pointer; 24
        // characters hold any 64-bit unsigned value, which has at most 20 digits.
        const auto end = std::to_chars(digits, digits + sizeof digits, corpus.lines).ptr;
        print_progress(std::string(kLinesRead) + std::string(digits, end));
    }
    // The new vocabulary replaces the old one only once it is complete and
    // ready to encode with, so a failure (even running out of memory, or a
    // cancellation) changes nothing.
    auto learned = training::learn_vocabulary(std::move(corpus.words), vocab_size, user_defined_symbols, mode, cancel,
                                              {}, training::Pretokenize::kWhitespace, 0);
    learned->prepare_encoding(cancel);
    current_ = std::move(learned);
}

}  // namespace quorvel

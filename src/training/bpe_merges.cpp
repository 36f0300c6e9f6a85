// BPE mode: every byte of the corpus's words, then merged symbols, one per step
// (MergeLearner makes the steps); and the merges of superwords, first inside
// the leading_space pieces of the corpus's lines, then across them.
//
// Superwords, what was measured: the lines are cut into pieces once
// (pieces_of_lines.cpp), each piece occurrence looked up once, and the
// learner of lines copies a piece's symbols by its id; looking each piece up
// again by its bytes while laying the lines out cost a tenth of the training.
// The learner of pieces lays them out from their list, in the order the lines
// first show them: hashing them into a table of their own and numbering them
// in its order took 7% of a training on code. The lines' table, their pieces
// and the learner of pieces go once the lines are laid out (the pruning
// spells the lines back from their symbols): a quarter of the peak memory.
// Counting the lines' pairs on several threads, each part with a table of its
// own, added a fifth to the peak memory for no gain on two busy cores;
// sorting the occurrences by pair (merge_learner.cpp) took a third of the
// pair counting's time instead.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_check.hpp"
#include "common/fixed_texts.hpp"
#include "common/threads.hpp"
#include "training/first_byte_order.hpp"
#include "training/merge_learner.hpp"
#include "training/pieces_of_lines.hpp"
#include "training/pretokenize.hpp"
#include "training/training.hpp"

namespace quorvel::training {

namespace {

// Distinct words one part of the search for the bytes' first words takes on.
constexpr std::size_t kWordsPerPart = std::size_t{1} << 20;
// Merge steps between two progress reports: a report is cheap, but not free.
constexpr uint64_t kStepsBetweenReports = 256;

// The bytes of `words` in the order the byte-ordered word list first shows
// them: parts of the table looked at on `threads` threads, then put
// together. `cancel` is polled between parts, and within a long word of a
// part the calling thread takes, on this thread only.
std::vector<unsigned char> bytes_in_first_occurrence_order(const WordCounts& words, const CancelCheck& cancel,
                                                           unsigned threads) {
    const CallingThreadCheck on_this_thread(cancel);
    const CancelCheck within_words = on_this_thread.check();
    const std::size_t parts = std::max<std::size_t>(4 * std::size_t{threads}, words.size() / kWordsPerPart + 1);
    std::vector<FirstByteOrder> orders(parts, FirstByteOrder(within_words));
    run_tasks(
        parts, threads,
        [&](std::size_t part) {
            words.for_each_in_part(part, parts, [&](std::string_view word, uint64_t) { orders[part].add(word); });
        },
        cancel);
    for (std::size_t part = 1; part < parts; ++part) orders.front().add_all(orders[part]);
    return orders.front().bytes();
}

// Adds a symbol for every byte of `bytes`, in its order; returns each byte's symbol.
std::array<uint32_t, 256> add_byte_symbols(const std::vector<unsigned char>& bytes, SymbolTable& symbols) {
    std::array<uint32_t, 256> byte_symbol;
    byte_symbol.fill(kNoSymbol);
    for (unsigned char byte : bytes) {
        byte_symbol[byte] = symbols.add(std::string_view(reinterpret_cast<const char*>(&byte), 1));
    }
    return byte_symbol;
}

// Merge steps, counted in `steps` (across learners), while the vocabulary is
// shorter than `vocab_size` and the cap allows; false when no pair was left.
// A merged token that is already in the vocabulary (a special token, or bytes
// reached through another pair) adds nothing but still counts as a step.
template <typename Learner>
bool merge_while_wanted(Learner& learner, const std::vector<std::string>& vocab, uint64_t vocab_size,
                        uint64_t& steps, uint64_t most, const CancelCheck& cancel, const MergeProgress& progress) {
    MergeCandidate best{};
    for (; vocab.size() < vocab_size && steps < kMaxMergeSteps; ++steps) {
        cancel();
        if (progress && steps % kStepsBetweenReports == 0) progress(steps, most);
        if (!learner.pop_best(best)) return false;
        learner.merge(best);
    }
    return true;
}

// At most this many steps can run: one per entry still wanted, up to the cap.
uint64_t most_steps(const std::vector<std::string>& vocab, uint64_t vocab_size) {
    return std::min<uint64_t>(vocab_size - vocab.size(), kMaxMergeSteps);
}

}  // namespace

void learn_bpe_merges(WordCounts&& words, uint64_t vocab_size, std::vector<std::string>& vocab,
                      TokenIndex& index, const CancelCheck& cancel, const MergeProgress& progress, unsigned threads) {
    SymbolTable symbols(vocab, index);
    // Phase 1: every byte that occurs in a word, whatever vocab_size says.
    const std::array<uint32_t, 256> byte_symbol =
        add_byte_symbols(bytes_in_first_occurrence_order(words, cancel, threads), symbols);
    if (vocab.size() >= vocab_size) return;
    // Phase 2: the words laid out as symbols, and their pairs counted; the
    // word table is no longer needed after.
    cancel();
    with_positions_for(words, [&]<typename Position>(Position) {
        MergeLearner<Position> learner(words, symbols, byte_symbol, cancel, false, threads);
        words.clear();
        // Phase 3: merge steps.
        const uint64_t most = most_steps(vocab, vocab_size);
        uint64_t steps = 0;
        merge_while_wanted(learner, vocab, vocab_size, steps, most, cancel, progress);
        if (progress) progress(steps, most);
    });
}

void learn_merges_across_pieces(WordCounts&& lines, const std::function<MergePlan(std::size_t entries)>& plan,
                                std::vector<std::string>& vocab, TokenIndex& index, const CancelCheck& cancel,
                                const MergeProgress& progress, const std::function<void(const LineParts&)>& last_look,
                                unsigned threads) {
    SymbolTable symbols(vocab, index);
    // Phase 1: every byte, in the order the pieces show them, as leading_space has it.
    PiecesOfLines pieces = pieces_of_lines(lines, cancel);
    const std::array<uint32_t, 256> byte_symbol = add_byte_symbols(pieces.byte_order, symbols);
    // Plain variables, not a structured binding: the lambdas below capture them,
    // which some compilers still refuse for a binding.
    const MergePlan planned = plan(vocab.size());
    const uint64_t vocab_size = planned.vocab_size;
    const uint64_t cross_pieces_from = planned.cross_pieces_from;
    // The lines as the table holds them, for a last look before they are laid out.
    const LineParts table_lines = [&](std::size_t part, std::size_t parts, const LineVisit& visit) {
        lines.for_each_in_part(part, parts, visit);
    };
    if (vocab.size() >= vocab_size) {
        last_look(table_lines);
        return;
    }
    const uint64_t most = most_steps(vocab, vocab_size);
    uint64_t steps = 0;

    // Phase 2: merges inside the pieces, learned on the distinct pieces, where
    // the early merges (by far the most occurrences to rewrite) cost least.
    cancel();
    // The learners' positions take 32 bits while their slots fit, 64 beyond;
    // the pieces and the lines choose each for itself.
    bool crossed = false;  // whether phase 3 ran
    with_positions_for(pieces.pieces, [&]<typename PiecePosition>(PiecePosition) {
        auto inside = std::make_unique<MergeLearner<PiecePosition>>(pieces.pieces, symbols, byte_symbol, cancel, true,
                                                                    threads);
        pieces.pieces = WordList{};
        merge_while_wanted(*inside, vocab, std::min(vocab_size, cross_pieces_from), steps, most, cancel, progress);

        // Phase 3: the lines laid out as the pieces now stand, and merges that may
        // span their pieces.
        if (vocab.size() < vocab_size && steps < kMaxMergeSteps) {
            cancel();
            crossed = true;
            with_positions_for(lines, [&]<typename LinePosition>(LinePosition) {
                // The layout holds the lines from here on: their table goes.
                MergeLearner<LinePosition> across(lines, std::move(inside), std::move(pieces.line_pieces), byte_symbol,
                                                  cancel, threads);
                merge_while_wanted(across, vocab, vocab_size, steps, most, cancel, progress);
                if (progress) progress(steps, most);
                last_look([&](std::size_t part, std::size_t parts, const LineVisit& visit) {
                    across.for_each_word_in_part(part, parts, visit);
                });
            });
        }
    });
    if (crossed) return;
    if (progress) progress(steps, most);
    last_look(table_lines);
}

}  // namespace quorvel::training

// MergeLearner: the merge steps of BPE, kept up to date instead of recounted.
//
// The rule: at each step find the pair of adjacent symbols with the highest
// count over all words (each occurrence weighted by its word's count; ties go
// to the smaller left symbol in byte order, then the smaller right one), add
// the two symbols' concatenation to the vocabulary, and rewrite every word,
// left to right, replacing each non-overlapping occurrence of the pair.
//
// Recounting every pair of every word at every step would cost the whole
// corpus each time, for up to 50001 steps. Instead the counts are kept up to
// date: each pair remembers the positions where it occurs, a merge rewrites
// only those places (a few slots each, however long the word) and adjusts the
// counts of the pairs they lose and gain, and a priority queue (MergeQueue)
// picks the best pair. A step thus costs about the number of occurrences of
// the merged pair, and memory stays proportional to the distinct words' bytes.
//
// The words are either words of bytes, or (for superwords) the corpus's lines
// made of leading_space pieces that a learner of the pieces has merged so far,
// whose pairs may then span the pieces, except a pair whose right symbol is
// the lone space that begins a piece.
//
// `Position` names a slot of the words (WordSymbols): uint32_t while the
// words' slots fit it, uint64_t beyond; with_positions_for chooses.
#pragma once

#include <array>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_check.hpp"
#include "model/token_index.hpp"
#include "training/merge_candidate.hpp"
#include "training/merge_queue.hpp"
#include "training/occurrence_lists.hpp"
#include "training/pair_index.hpp"
#include "training/symbol_table.hpp"
#include "training/word_counts.hpp"
#include "training/word_list.hpp"
#include "training/word_symbols.hpp"

namespace quorvel::training {

// The symbol of a byte that occurs in no word.
inline constexpr uint32_t kNoSymbol = 0xffffffffU;

// The lines of a table as their leading_space pieces, each piece known by an
// id: its place in the list of pieces the learner of pieces laid out.
struct LinePieces {
    std::vector<uint32_t> sequence;  // the pieces' ids of each line of two or more bytes, in the lines table's order
    std::vector<uint32_t> length;    // by id: the piece's bytes
};

template <typename Position>
class MergeLearner {
public:
    // Lays out every distinct word of two or more bytes (a one-byte word never
    // holds a pair) and counts its pairs. `words` is a WordCounts or a
    // WordList. `byte_symbol` gives each byte's symbol id. `for_lines`: a
    // learner of lines will be made from this one. `threads` (1 or more)
    // share the passes over every occurrence that need no order; the
    // learner learns the same merges on any number.
    template <typename Source>
    MergeLearner(const Source& words, SymbolTable& symbols, const std::array<uint32_t, 256>& byte_symbol,
                 const CancelCheck& cancel, bool for_lines = false, unsigned threads = 1);

    // Lays out every distinct line of two or more bytes, each of its
    // leading_space pieces (as `line_pieces` gives them) as `pieces` has
    // merged it so far, and counts the pairs, those across pieces included.
    // The lines' table, their pieces and the learner of pieces are freed once
    // the lines are laid out, before the pairs are counted.
    template <typename PiecePosition>
    MergeLearner(WordCounts& lines, std::unique_ptr<MergeLearner<PiecePosition>> pieces, LinePieces&& line_pieces,
                 const std::array<uint32_t, 256>& byte_symbol, const CancelCheck& cancel, unsigned threads = 1);

    MergeLearner(const MergeLearner&) = delete;
    MergeLearner& operator=(const MergeLearner&) = delete;

    // The best pair left, or false when no word holds two symbols any more.
    bool pop_best(MergeCandidate& best) { return queue_.pop(best); }

    // Merges the pair everywhere, adding the merged symbol to the vocabulary.
    void merge(const MergeCandidate& best);

    // Calls visit(word, count) for each laid-out word (two or more bytes)
    // whose first slot lies in part `part` of `parts` of the layout, its bytes
    // spelled from its current symbols. Reads only: parts may be visited on
    // several threads at once.
    template <typename Visit>
    void for_each_word_in_part(std::size_t part, std::size_t parts, Visit&& visit) const;

private:
    template <typename>
    friend class MergeLearner;  // a learner of lines reads the learner of their pieces
    using Words = WordSymbols<Position>;
    using Lists = OccurrenceLists<Position>;

    // The groups of positions a step gains, by the pair they gain: (merged,
    // merged) between two merges in a row is kJunction, (x, merged) is
    // before(x) and (merged, y) is after(y).
    static constexpr uint32_t kJunction = 0;
    static uint32_t before(uint32_t symbol) { return 1 + 2 * symbol; }
    static uint32_t after(uint32_t symbol) { return 2 + 2 * symbol; }

    // What one merge step knows of one group.
    struct Group {
        uint64_t weight = 0;        // weight the group's pair gains (and its lost counterpart loses)
        uint64_t gained_only = 0;   // weight only its gained pair gets (the pieces allow only that one)
        uint64_t lost_only = 0;     // weight only its lost pair loses
        uint32_t fill = 0;          // positions of the group in gains_ / written to its segment
        uint32_t pair = 0;          // the group's gained pair, once looked up
        uint32_t step = 0;          // the step that looked it up
        Position stale = 0;         // positions whose lost pair was counted: stale on its list now
        uint64_t segment = 0;       // the segment being filled for the group
    };
    void make_groups(uint32_t symbols);

    struct Gain {
        uint32_t group;
        Position position;
    };

    MergeLearner(SymbolTable& symbols, bool pieces, bool keep_word_starts, const CancelCheck& cancel, unsigned threads);
    template <typename Source, typename WriteWord>
    void lay_out(const Source& words, WriteWord&& write_word);
    void count_first_pairs(const std::array<uint32_t, 256>& byte_symbol);
    void count_all_pairs();
    void gain(uint32_t group, Position position, uint64_t weight);
    void neighbour(uint32_t group, Position position, uint64_t weight, bool counted_before, bool counted_after);
    void flush_gains(uint32_t merged);
    uint32_t find_pair(uint32_t key) const;
    uint32_t find_or_add_pair(uint32_t key);
    uint32_t gained_key(uint32_t group, uint32_t merged) const;
    uint32_t lost_key(uint32_t group, uint32_t left, uint32_t right) const;
    void note_change(uint32_t pair);
    void note_stale(uint32_t pair, Group& group);
    void add_count(uint32_t pair, uint64_t weight);
    void subtract_count(uint32_t pair, uint64_t weight);
    [[noreturn]] void refuse_count(uint32_t key) const;
    void compact_if_worth_it();
    void check_cancel(uint64_t work);

    // Whether a piece of a line (not its first) starts at slot `position`.
    bool piece_starts_at(uint64_t position) const { return (piece_starts_[position >> 6] >> (position & 63) & 1) != 0; }
    // Whether the pair of the symbol of `left_length` bytes at `position` and
    // the symbol `right` after it is counted: always, but across pieces when
    // `right` is the lone space that begins a piece (a superword ending in it
    // would make greedy matching take the space, and leave the word after it
    // to be matched without its space).
    bool allowed(Position position, uint32_t left_length, uint32_t right) const {
        if (!pieces_ || right != space_symbol_) return true;
        return !piece_starts_at(uint64_t{position} + left_length);
    }

    SymbolTable& symbols_;
    Words words_;                     // the words' current symbols
    std::vector<PairStats> pairs_;    // every pair ever seen; count 0 when gone
    PairIndex pair_index_;            // pair_key -> index into pairs_
    Lists lists_;                     // each pair's positions (some stale)
    std::vector<Position> stale_;     // by pair (missing: 0): positions on its list known stale
    MergeQueue queue_;                // picks the best pair
    const CancelCheck& cancel_;
    const unsigned threads_;              // threads for the passes that need no order
    const bool pieces_;                   // the words are lines cut into pieces
    uint32_t space_symbol_ = kNoSymbol;   // the symbol of the byte 0x20
    std::vector<uint64_t> piece_starts_;  // bit per slot: a piece other than a line's first starts there
    const bool keep_word_starts_;         // whether word_starts_ is kept
    std::vector<Position> word_starts_;   // per word laid out from, in its order: its first slot, or kNone
    uint64_t work_since_check_ = 0;   // list positions looked at since the last cancellation check
    uint64_t occurrences_ = 0;        // live occurrences of all pairs: adjacent symbols in all words
    uint32_t step_ = 0;               // merge steps begun
    uint32_t merged_ = 0;             // the symbol the current step makes

    // --- one merge step's bookkeeping ---
    std::vector<Gain> gains_;                // positions gained and not yet in their lists
    std::vector<Group> groups_;              // by group
    std::vector<uint32_t> weighted_groups_;  // groups with a weight this step
    std::vector<uint32_t> one_sided_;        // groups with a one-sided weight this step
    std::vector<uint32_t> batch_groups_;     // groups with positions in gains_
    std::vector<uint32_t> lost_pairs_;       // per weighted group: the pair it loses
    struct Changed {
        uint32_t pair;
        uint64_t before;  // count before this step
    };
    std::vector<Changed> changed_;  // pairs whose count this step changed
};

extern template class MergeLearner<uint32_t>;
extern template class MergeLearner<uint64_t>;

// The slots a learner lays `words` (a WordCounts or a WordList) out in: each
// word of two or more bytes with the boundary after it, and the boundary
// before the first.
template <typename Source>
uint64_t slots_of(const Source& words) {
    uint64_t slots = 1;
    words.for_each([&](std::string_view word, uint64_t) {
        if (word.size() >= 2) slots += word.size() + 1;
    });
    return slots;
}

// Tests: while `wide`, every learner takes 64-bit positions whatever its
// size, and leaves its first `unused_slots` slots unused (reserved but never
// touched), so that small corpora reach positions beyond 32 bits.
void set_wide_positions_for_testing(bool wide, uint64_t unused_slots = 0) noexcept;
bool wide_positions_for_testing() noexcept;
uint64_t unused_slots_for_testing() noexcept;

// Calls run(Position{}) with the position type of a learner of `words`:
// uint32_t while narrow_positions_fit its slots, which keeps the occurrence
// lists at half the size, and uint64_t beyond.
template <typename Source, typename Run>
void with_positions_for(const Source& words, Run&& run) {
    if (!wide_positions_for_testing() && narrow_positions_fit(slots_of(words))) {
        run(uint32_t{});
    } else {
        run(uint64_t{});
    }
}

template <typename Position>
template <typename Visit>
void MergeLearner<Position>::for_each_word_in_part(std::size_t part, std::size_t parts, Visit&& visit) const {
    const auto& slots = words_.slots_;
    const uint64_t last = slots.size() - 1;  // the boundary after the last word
    if (last < 2) return;                     // no word laid out
    const uint64_t from = 1 + (last - 1) * part / parts;
    const uint64_t to = 1 + (last - 1) * (part + 1) / parts;
    std::string word;
    words_.for_each_run([&](Position begin, Position end, uint64_t count) {
        uint64_t at = std::max<uint64_t>(begin, from);
        // The first word that starts here or later.
        while (at < end && slots[at - 1] != Words::kBoundary) ++at;
        while (at < std::min<uint64_t>(end, to)) {
            word.clear();
            for (; slots[at] != Words::kBoundary; at += symbols_.length(slots[at])) {
                word += symbols_.bytes(slots[at]);
            }
            visit(std::string_view(word), count);
            ++at;  // past the boundary
        }
    });
}

}  // namespace quorvel::training

// WordSymbols: every distinct word's current symbols, as one linked array.
//
// The words lie back to back in one array of 32-bit slots, one slot per byte,
// with a boundary slot before each word and after the last. A symbol covers
// the slots of its bytes: its first slot holds its id, its last slot (when it
// has more than one byte) holds how far back its first slot is, and the slots
// between hold nothing of use. So from a symbol's first slot the next symbol
// starts one symbol length further on, and the previous one ends in the slot
// just before: both neighbours are one load away, and merging two symbols
// rewrites at most three slots, whatever the length of the word. A position
// (a slot index) names an occurrence of a pair by the first slot of its left
// symbol, and it keeps naming the same place for as long as the words exist.
//
// Slot values: below SymbolTable::kLimit, a symbol's id; kBack + d in the
// last slot of a symbol whose first slot is d slots back (kInterior, d = 0,
// marks a slot no symbol starts at); kBoundary between words. Only a slot
// where a symbol starts ever holds an id, so comparing a slot with an id also
// tells whether a symbol starts there.
//
// Words are laid out grouped by their count, so a position's word count is
// found by a binary search over the few distinct counts (mostly skipped:
// positions read in rising order stay in one run for long).
//
// Positions are `Position`s: 32-bit while the slots number fewer than kNone
// (narrow_positions_fit), which halves the occurrence lists that hold them,
// and 64-bit beyond. Slot values stay 32-bit either way: they count within a
// word, never across the words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "training/symbol_table.hpp"

namespace quorvel::training {

template <typename Position>
class WordSymbols {
public:
    static constexpr uint32_t kBack = SymbolTable::kLimit;
    static constexpr uint32_t kInterior = kBack;
    static constexpr uint32_t kBoundary = 0xffffffffU;
    static constexpr Position kNone = ~Position{0};  // no position
    // The longest word whose last slot can say how far back its first is.
    static constexpr uint64_t kMaxWordLength = kBoundary - kBack - 1;

    // The slot at `position`: a symbol id where a symbol starts.
    uint32_t operator[](Position position) const { return slots_[position]; }

    // Where the symbol before the one starting at `position` starts, or kNone
    // at the start of a word.
    Position previous(Position position) const {
        const uint32_t before = slots_[position - 1];
        if (before == kBoundary) return kNone;
        if (before < kBack) return position - 1;
        return position - 1 - (before - kBack);
    }

    // Turns the symbols of `left_length` bytes at `position` and of
    // `right_length` bytes right after it into `merged`.
    void merge(Position position, uint32_t left_length, uint32_t right_length, uint32_t merged) {
        slots_[position] = merged;
        const Position right = position + left_length;
        const Position last = right + right_length - 1;
        if (right != last) slots_[right] = kInterior;
        slots_[last] = kBack + static_cast<uint32_t>(last - position);
    }

    // The count of the word that holds `position`, where `run` (updated)
    // names the run of words of a position looked up before: positions read
    // in rising order mostly lie in the same run as the one before, which
    // spares the search.
    uint64_t count_at(Position position, std::size_t& run) const {
        const std::size_t runs = run_start_.size();
        if (run >= runs || position < run_start_[run] || (run + 1 < runs && position >= run_start_[run + 1])) {
            run = static_cast<std::size_t>(std::upper_bound(run_start_.begin(), run_start_.end(), position) -
                                           run_start_.begin()) - 1;
        }
        return run_count_[run];
    }

    // Calls visit(begin, end, count) for each run of words of one count, in
    // order: the slots [begin, end) hold those words, each ended by a boundary.
    template <typename Visit>
    void for_each_run(Visit&& visit) const {
        const std::size_t runs = run_start_.size();
        for (std::size_t run = 0; run < runs; ++run) {
            const Position end = run + 1 < runs ? run_start_[run + 1] : static_cast<Position>(slots_.size() - 1);
            visit(run_start_[run], end, run_count_[run]);
        }
    }

    // --- building (by the learner) ---
    std::vector<uint32_t, UninitialisedAllocator<uint32_t>> slots_;  // the words' slots, as described above
    std::vector<Position> run_start_;  // first slot of each run of words of one count, ascending
    std::vector<uint64_t> run_count_;  // the count of the words of each run
};

// Whether words laid out in `slots` slots can be named by 32-bit positions:
// every position, and kNone beside them, must fit.
inline constexpr bool narrow_positions_fit(uint64_t slots) { return slots < WordSymbols<uint32_t>::kNone; }

}  // namespace quorvel::training

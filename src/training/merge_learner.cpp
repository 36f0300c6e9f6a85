// MergeLearner: laying out the words, counting their pairs, and one merge step.
//
// This unit makes the learner with 32-bit positions; merge_learner_wide.cpp
// includes it to make the one with 64-bit positions in a unit of its own:
// with both in one unit, GCC's inliner stopped inlining small calls of the
// hot loops (a vector's push_back, the occurrence lists' resize), and
// training ran about 4% more instructions.
#include "training/merge_learner.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/bytes.hpp"
#include "common/fixed_texts.hpp"
#include "common/threads.hpp"

namespace quorvel::training {

namespace {

// Word bytes and list positions looked at between two cancellation checks.
constexpr uint64_t kPositionsBetweenChecks = uint64_t{1} << 20;
// Slots of the layout one part of the first pair counts takes on.
constexpr uint64_t kSlotsPerPart = uint64_t{1} << 24;
// Counts below this have a table entry of their own while the words are laid out.
constexpr uint64_t kDirectCounts = uint64_t{1} << 16;
// The positions one merge step gains are sorted into lists this many at a time.
constexpr std::size_t kGainBatch = std::size_t{1} << 16;
// Words of garbage the occurrence lists may hold beyond the live occurrences
// and one word per pair before they are compacted (small, so that even small
// corpora exercise compaction).
constexpr std::size_t kCompactionSlack = 256;

}  // namespace

#ifndef QUORVEL_WIDE_POSITIONS
namespace {

// What set_wide_positions_for_testing asked for.
std::atomic<bool> wide_positions_for_tests{false};
std::atomic<uint64_t> unused_slots_for_tests{0};

}  // namespace

void set_wide_positions_for_testing(bool wide, uint64_t unused_slots) noexcept {
    wide_positions_for_tests.store(wide);
    unused_slots_for_tests.store(wide ? unused_slots : 0);
}

bool wide_positions_for_testing() noexcept { return wide_positions_for_tests.load(); }
uint64_t unused_slots_for_testing() noexcept { return unused_slots_for_tests.load(); }
#endif

template <typename Position>
MergeLearner<Position>::MergeLearner(SymbolTable& symbols, bool pieces, bool keep_word_starts,
                                     const CancelCheck& cancel, unsigned threads)
    : symbols_(symbols),
      queue_(pairs_, symbols),
      cancel_(cancel),
      threads_(std::max(threads, 1U)),
      pieces_(pieces),
      keep_word_starts_(keep_word_starts) {}

template <typename Position>
template <typename Source>
MergeLearner<Position>::MergeLearner(const Source& words, SymbolTable& symbols,
                                     const std::array<uint32_t, 256>& byte_symbol, const CancelCheck& cancel,
                                     bool for_lines, unsigned threads)
    : MergeLearner(symbols, false, for_lines, cancel, threads) {
    lay_out(words, [&](std::string_view word, uint32_t* out, uint64_t) {
        for (std::size_t i = 0; i < word.size(); ++i) {
            out[i] = byte_symbol[static_cast<unsigned char>(word[i])];
            if ((i & 0xfffff) == 0xfffff) check_cancel(0x100000);
        }
    });
    count_first_pairs(byte_symbol);
}

template <typename Position>
template <typename PiecePosition>
MergeLearner<Position>::MergeLearner(WordCounts& lines, std::unique_ptr<MergeLearner<PiecePosition>> pieces,
                                     LinePieces&& line_pieces, const std::array<uint32_t, 256>& byte_symbol,
                                     const CancelCheck& cancel, unsigned threads)
    : MergeLearner(pieces->symbols_, true, false, cancel, threads) {
    space_symbol_ = byte_symbol[' '];
    // Each piece's first slot in the pieces' layout, by id (kNone for a one-byte piece).
    const std::vector<PiecePosition>& piece_start = pieces->word_starts_;
    const uint32_t* const piece_slots = pieces->words_.slots_.data();
    const uint32_t* next_piece = line_pieces.sequence.data();
    lay_out(lines, [&](std::string_view line, uint32_t* out, uint64_t at) {
        for (std::size_t offset = 0; offset < line.size();) {
            const uint32_t id = *next_piece++;
            const uint32_t length = line_pieces.length[id];
            if (offset > 0) piece_starts_[(at + offset) >> 6] |= uint64_t{1} << ((at + offset) & 63);
            if (length == 1) {
                out[offset] = byte_symbol[static_cast<unsigned char>(line[offset])];
            } else {
                // A piece's slots say where its symbols start and end relative
                // to one another, so they are copied as they are.
                const uint32_t* from = piece_slots + piece_start[id];
                for (uint32_t i = 0; i < length; ++i) out[offset + i] = from[i];
            }
            offset += length;
        }
        check_cancel(line.size());
    });
    lines.clear();
    line_pieces = LinePieces{};
    pieces.reset();
    count_all_pairs();
}

template <typename Position>
void MergeLearner<Position>::make_groups(uint32_t symbols) {
    const std::size_t groups = 1 + 2 * std::size_t{symbols};
    if (groups_.size() < groups) groups_.resize(std::max(groups, 2 * groups_.size()));
}

template <typename Position>
void MergeLearner<Position>::check_cancel(uint64_t work) {
    work_since_check_ += work;
    if (work_since_check_ >= kPositionsBetweenChecks) {
        work_since_check_ = 0;
        cancel_();
    }
}

// Words are grouped by count: a histogram of the words' slots per count (a
// direct table for small counts, the few large counts sorted apart) gives each
// group its place, and a second pass writes each word there: write_word(word,
// out, at) fills its slots out[0 .. size) (slot `at` of the layout onwards).
// Each word's first slot is kept in word_starts_, in the words' order, for a
// learner of lines to find its pieces by.
template <typename Position>
template <typename Source, typename WriteWord>
void MergeLearner<Position>::lay_out(const Source& words, WriteWord&& write_word) {
    std::vector<uint64_t> direct(kDirectCounts, 0);  // slots per small count, then the next free slot
    std::vector<uint64_t> large_counts;
    // Slots left unused ahead of the words: none, but where a test asks for them.
    const uint64_t unused = std::is_same_v<Position, uint64_t> ? unused_slots_for_testing() : 0;
    uint64_t total = unused + 1;  // the boundary before the first word
    words.for_each([&](std::string_view word, uint64_t count) {
        check_cancel(1);
        if (word.size() < 2) return;
        if (word.size() > Words::kMaxWordLength) throw std::length_error("corpus word too long for BPE training");
        total += word.size() + 1;
        if (count < kDirectCounts) {
            direct[count] += word.size() + 1;
        } else {
            large_counts.push_back(count);
        }
    });
    if (total >= Words::kNone) throw std::length_error("too many distinct word bytes in the corpus for BPE training");
    std::sort(large_counts.begin(), large_counts.end());
    std::vector<uint64_t> large(large_counts.size(), 0);  // slots per large count, then the next free slot
    words.for_each([&](std::string_view word, uint64_t count) {
        check_cancel(1);
        if (word.size() < 2 || count < kDirectCounts) return;
        large[std::lower_bound(large_counts.begin(), large_counts.end(), count) - large_counts.begin()] +=
            word.size() + 1;
    });

    // Each group's first slot; a run of words of one count starts there.
    uint64_t next = unused + 1;
    auto place = [&](uint64_t& slots, uint64_t count) {
        if (slots == 0) return;
        words_.run_start_.push_back(static_cast<Position>(next));
        words_.run_count_.push_back(count);
        const uint64_t size = slots;
        slots = next;
        next += size;
    };
    for (uint64_t count = 0; count < kDirectCounts; ++count) place(direct[count], count);
    for (std::size_t i = 0; i < large.size(); ++i) {
        if (i > 0 && large_counts[i] == large_counts[i - 1]) continue;  // sizes went to the first of equals
        place(large[i], large_counts[i]);
    }

    auto& slots = words_.slots_;
    slots.resize(total);
    slots[unused] = Words::kBoundary;
    if (pieces_) piece_starts_.assign(total / 64 + 1, 0);
    if (keep_word_starts_) word_starts_.reserve(words.size());
    words.for_each([&](std::string_view word, uint64_t count) {
        check_cancel(1);
        if (word.size() < 2) {
            if (keep_word_starts_) word_starts_.push_back(Words::kNone);
            return;
        }
        uint64_t& at = count < kDirectCounts
                           ? direct[count]
                           : large[std::lower_bound(large_counts.begin(), large_counts.end(), count) -
                                   large_counts.begin()];
        if (keep_word_starts_) word_starts_.push_back(static_cast<Position>(at));
        write_word(word, slots.data() + at, at);
        slots[at + word.size()] = Words::kBoundary;
        at += word.size() + 1;
        check_cancel(word.size() & 0xfffff);
    });
}

// Every symbol is one byte now, so the pairs are counted in tables indexed by
// the bytes, with no hashing; each pair then gets one segment of exactly its
// number of occurrences, filled by a second pass. Both passes cut the layout
// into parts, counted and filled on the learner's threads: a part's positions
// go after those of the parts before it, so every list rises, as one pass
// over the layout would leave it.
template <typename Position>
void MergeLearner<Position>::count_first_pairs(const std::array<uint32_t, 256>& byte_symbol) {
    // The bytes that occur, numbered densely, so the tables are only as large as needed.
    std::vector<uint32_t> symbol_bytes;  // dense number -> symbol id
    std::vector<uint32_t> dense;         // symbol id -> dense number
    for (int byte = 0; byte < 256; ++byte) {
        const uint32_t symbol = byte_symbol[byte];
        if (symbol == kNoSymbol) continue;  // the byte occurs in no word
        if (symbol >= dense.size()) dense.resize(symbol + 1, 0);
        dense[symbol] = static_cast<uint32_t>(symbol_bytes.size());
        symbol_bytes.push_back(symbol);
    }
    const std::size_t n = symbol_bytes.size();
    const auto& slots = words_.slots_;

    // Part k holds the pairs that start at slots [bound(k), bound(k + 1)).
    const uint64_t first_slot = words_.run_start_.empty() ? 0 : words_.run_start_.front();
    const uint64_t last_slot = slots.size() - 1;  // the boundary after the last word
    // As many parts as threads (each holds tables by pair), more for a large layout.
    const std::size_t parts = std::max<std::size_t>(threads_, (last_slot - first_slot) / kSlotsPerPart + 1);
    const auto bound = [&](std::size_t part) { return first_slot + (last_slot - first_slot) * part / parts; };
    const auto for_each_occurrence = [&](std::size_t part, auto&& visit) {
        const uint64_t from = bound(part);
        const uint64_t to = bound(part + 1);
        words_.for_each_run([&](Position begin, Position end, uint64_t count) {
            for (uint64_t at = std::max<uint64_t>(begin, from); at < std::min<uint64_t>(end, to); ++at) {
                const uint32_t left = slots[at];
                const uint32_t right = slots[at + 1];
                if (left != Words::kBoundary && right != Words::kBoundary) {
                    visit(static_cast<Position>(at), dense[left] * n + dense[right], count);
                }
            }
        });
    };

    // By part and pair of dense numbers: weighted count, and occurrences
    // (fewer than a part's slots, which fit its position type).
    std::vector<std::vector<uint64_t>> part_weight(parts);
    std::vector<std::vector<Position>> part_found(parts);
    // By part, made only where a weight passed 64 bits: by pair, whether it did.
    std::vector<std::vector<bool>> part_overflowed(parts);
    run_tasks(
        parts, threads_,
        [&](std::size_t part) {
            std::vector<uint64_t>& weight = part_weight[part];
            std::vector<Position>& found = part_found[part];
            weight.assign(n * n, 0);
            found.assign(n * n, 0);
            for_each_occurrence(part, [&](Position, std::size_t pair, uint64_t count) {
                if (__builtin_add_overflow(weight[pair], count, &weight[pair])) [[unlikely]] {
                    part_overflowed[part].resize(n * n, false);
                    part_overflowed[part][pair] = true;
                }
                ++found[pair];
            });
        },
        cancel_);
    // Totals, and each part's found turned into where its positions start in
    // the pair's list. A total beyond 64 bits is refused, for the first such
    // pair in byte order whatever the parts.
    std::vector<uint64_t> weight(n * n, 0);
    std::vector<uint64_t> found(n * n, 0);
    std::size_t refused = n * n;
    for (std::size_t part = 0; part < parts; ++part) {
        for (std::size_t pair = 0; pair < n * n; ++pair) {
            if (__builtin_add_overflow(weight[pair], part_weight[part][pair], &weight[pair]) ||
                (!part_overflowed[part].empty() && part_overflowed[part][pair])) [[unlikely]] {
                refused = std::min(refused, pair);
            }
            const uint64_t here = part_found[part][pair];
            part_weight[part][pair] = found[pair];  // the part's first place in the list, from here on
            found[pair] += here;
        }
        std::vector<Position>().swap(part_found[part]);
    }
    if (refused < n * n) refuse_count(pair_key(symbol_bytes[refused / n], symbol_bytes[refused % n]));

    std::size_t arena_words = 0;
    for (std::size_t pair = 0; pair < n * n; ++pair) {
        if (found[pair] != 0) arena_words += 1 + found[pair];
    }
    lists_.reserve(arena_words);  // no segment added below moves the arena
    std::vector<Position*> list_start(n * n, nullptr);  // by pair: where its positions go
    for (std::size_t pair = 0; pair < n * n; ++pair) {
        if (found[pair] == 0) continue;
        occurrences_ += found[pair];
        const uint32_t key = pair_key(symbol_bytes[pair / n], symbol_bytes[pair % n]);
        pair_index_.insert(key, static_cast<uint32_t>(pairs_.size()));
        const uint64_t segment = lists_.add_segment(Lists::kNoList, found[pair]);
        pairs_.push_back(PairStats{weight[pair], segment, key, 0});
        list_start[pair] = lists_.positions(segment);
    }
    run_tasks(
        parts, threads_,
        [&](std::size_t part) {
            std::vector<uint64_t>& next = part_weight[part];  // by pair: the part's next place in its list
            for_each_occurrence(part,
                                [&](Position at, std::size_t pair, uint64_t) { list_start[pair][next[pair]++] = at; });
            std::vector<uint64_t>().swap(next);
        },
        cancel_);
    for (uint32_t p = 0; p < pairs_.size(); ++p) queue_.push(p);
}

template <typename Position>
uint32_t MergeLearner<Position>::find_pair(uint32_t key) const {
    const uint32_t p = pair_index_.find(key);
    if (p == PairIndex::kAbsent) throw std::logic_error("BPE merge lost a pair it never counted");
    return p;
}

template <typename Position>
uint32_t MergeLearner<Position>::find_or_add_pair(uint32_t key) {
    const auto next = static_cast<uint32_t>(pairs_.size());
    const uint32_t p = pair_index_.find_or_insert(key, next);
    if (p == next) pairs_.push_back(PairStats{0, Lists::kNoList, key, 0});
    return p;
}

// The pair a group gains: (x, M), (M, y) or (M, M).
template <typename Position>
uint32_t MergeLearner<Position>::gained_key(uint32_t group, uint32_t merged) const {
    const uint32_t other = (group - 1) / 2;
    if (group == kJunction) return pair_key(merged, merged);
    return group % 2 == 1 ? pair_key(other, merged) : pair_key(merged, other);
}

// The pair a group loses as it gains its own, when (A, B) is merged: (x, A),
// (B, y) or, between two merges, (B, A).
template <typename Position>
uint32_t MergeLearner<Position>::lost_key(uint32_t group, uint32_t left, uint32_t right) const {
    const uint32_t other = (group - 1) / 2;
    if (group == kJunction) return pair_key(right, left);
    return group % 2 == 1 ? pair_key(other, left) : pair_key(right, other);
}

// Remembers a pair's count before the step first changes it.
template <typename Position>
void MergeLearner<Position>::note_change(uint32_t p) {
    PairStats& pair = pairs_[p];
    if (pair.touched != step_) {
        pair.touched = step_;
        changed_.push_back(Changed{p, pair.count});
    }
}

// Adds a group's positions that were stale on its lost pair's list.
template <typename Position>
void MergeLearner<Position>::note_stale(uint32_t p, Group& group) {
    if (group.stale == 0) return;
    if (p >= stale_.size()) stale_.resize(pairs_.size(), 0);
    stale_[p] += group.stale;
    group.stale = 0;
}

// A step takes every loss before any gain. Each lost occurrence was counted
// before the step, so no count drops below zero on the way; and once the
// losses are taken, counts only rise, so a gain that passes 64 bits makes a
// total that truly does not fit, which is refused instead of wrapping round
// to a small count that would rank the pair as rare.
template <typename Position>
void MergeLearner<Position>::add_count(uint32_t p, uint64_t weight) {
    note_change(p);
    PairStats& pair = pairs_[p];
    if (__builtin_add_overflow(pair.count, weight, &pair.count)) [[unlikely]] refuse_count(pair.key);
}

template <typename Position>
void MergeLearner<Position>::subtract_count(uint32_t p, uint64_t weight) {
    note_change(p);
    PairStats& pair = pairs_[p];
    if (__builtin_sub_overflow(pair.count, weight, &pair.count)) [[unlikely]] {
        throw std::logic_error("BPE merge took more from a pair than it counted");
    }
}

template <typename Position>
void MergeLearner<Position>::refuse_count(uint32_t key) const {
    throw std::overflow_error(counts_beyond_64_bits(symbols_.bytes(left_of(key)) + symbols_.bytes(right_of(key))));
}

template <typename Position>
void MergeLearner<Position>::gain(uint32_t group, Position position, uint64_t weight) {
    Group& g = groups_[group];
    if (weight != 0) {
        if (g.weight == 0) weighted_groups_.push_back(group);
        // The group's weight is part of its pair's count at the end of the step.
        if (__builtin_add_overflow(g.weight, weight, &g.weight)) [[unlikely]] refuse_count(gained_key(group, merged_));
    }
    if (g.fill++ == 0) batch_groups_.push_back(group);
    gains_.push_back(Gain{group, position});
}

// A neighbour of a merge: its pair before the merge (counted where
// `counted_before`) gives way to its pair with the merged symbol (counted
// where `counted_after`), at `position`. The two differ only across pieces.
template <typename Position>
void MergeLearner<Position>::neighbour(uint32_t group, Position position, uint64_t weight, bool counted_before,
                             bool counted_after) {
    if (counted_before) ++groups_[group].stale;  // its position leaves the lost pair's list stale
    if (counted_before && counted_after) return gain(group, position, weight);
    if (!counted_before && !counted_after) return;
    Group& g = groups_[group];
    if (g.gained_only == 0 && g.lost_only == 0) one_sided_.push_back(group);
    if (counted_after) {
        if (__builtin_add_overflow(g.gained_only, weight, &g.gained_only)) [[unlikely]] {
            refuse_count(gained_key(group, merged_));
        }
        gain(group, position, 0);
    } else {
        g.lost_only += weight;  // within the count of the pair it comes from
    }
}

// Sorts the gained positions collected so far into one new segment per pair,
// in front of that pair's list. The pairs' index slots and records lie
// scattered over large tables: all of them are requested before the first is
// needed.
template <typename Position>
void MergeLearner<Position>::flush_gains(uint32_t merged) {
    for (uint32_t group : batch_groups_) {
        if (groups_[group].step != step_) pair_index_.prefetch(gained_key(group, merged));
    }
    for (uint32_t group : batch_groups_) {
        Group& g = groups_[group];
        if (g.step != step_) {
            g.step = step_;
            g.pair = find_or_add_pair(gained_key(group, merged));
        }
        prefetch(&pairs_[g.pair]);
    }
    for (uint32_t group : batch_groups_) {
        Group& g = groups_[group];
        PairStats& pair = pairs_[g.pair];
        pair.list = lists_.add_segment(pair.list, g.fill);
        g.segment = pair.list;
        g.fill = 0;
    }
    for (const Gain& g : gains_) {
        Group& group = groups_[g.group];
        lists_.positions(group.segment)[group.fill++] = g.position;
    }
    for (uint32_t group : batch_groups_) groups_[group].fill = 0;
    batch_groups_.clear();
    gains_.clear();
}

// One merge step. Every occurrence of the pair (A, B) is on its list, so the
// list leads to every place to rewrite; a place is checked against the words
// first, since lists keep positions a neighbouring merge has since taken.
//
// Occurrences next to each other (A B A B, or a run of A when A = B) form a
// chain, rewritten at once from its left end: with A = B the rule takes
// matches greedily from the left, so a run of A must be paired from its first
// symbol, and with A != B it spares counting pairs that the same step makes
// and unmakes. The chain's neighbours x (before) and y (after) lose their pairs
// with A and B and gain pairs with the merged symbol M; between two merges of
// a chain, (B, A) gives way to (M, M). All of a step's changes to one pair add
// up, so they are summed per neighbour symbol first and each pair's record is
// looked up once per step.
template <typename Position>
void MergeLearner<Position>::merge(const MergeCandidate& best) {
    ++step_;
    const uint32_t merged_pair = best.pair;
    const uint32_t a = pairs_[merged_pair].left();
    const uint32_t b = pairs_[merged_pair].right();
    const uint32_t a_length = symbols_.length(a);
    const uint32_t b_length = symbols_.length(b);
    const uint32_t m = symbols_.concat(a, b);
    const uint32_t m_length = a_length + b_length;
    merged_ = m;
    make_groups(symbols_.size());

    uint64_t lost = 0;    // weight the merged pair loses
    uint64_t merges = 0;  // occurrences merged
    uint64_t list = pairs_[merged_pair].list;
    std::size_t run = 0;  // the run of words the last chain lay in
    for (uint64_t segment = list; segment != Lists::kNoList; segment = lists_.next(segment)) {
        const std::size_t length = lists_.length(segment);
        for (std::size_t i = 0; i < length; ++i) {
            if ((i & 0xffff) == 0xffff) check_cancel(0x10000);
            // Positions lie scattered over the words: ask for one a few places ahead.
            if (i + 16 < length) prefetch(&words_.slots_[lists_.positions(segment)[i + 16]]);
            const Position position = lists_.positions(segment)[i];  // flushing gains may move the arena
            if (words_[position] != a || words_[position + a_length] != b) continue;

            // The chain's left end (a chain is walked once: its merges take
            // every occurrence in it off the list for good). It takes in only
            // occurrences the pieces allow.
            Position start = position;
            for (uint64_t walked = 1;; ++walked) {
                if ((walked & 0xffff) == 0) check_cancel(0x10000);
                const Position before_b = words_.previous(start);
                if (before_b == Words::kNone || words_[before_b] != b) break;
                if (a == b) {
                    if (!allowed(before_b, a_length, a)) break;
                    start = before_b;
                    continue;
                }
                const Position before_a = words_.previous(before_b);
                if (before_a == Words::kNone || words_[before_a] != a || !allowed(before_a, a_length, b)) {
                    break;
                }
                start = before_a;
            }

            const uint64_t weight = words_.count_at(start, run);
            const Position x = words_.previous(start);
            Position at = start;
            uint64_t in_chain = 0;
            Position next;  // where the symbol after the chain starts
            for (;;) {
                next = at + m_length;
                words_.merge(at, a_length, b_length, m);
                if ((++in_chain & 0xffff) == 0) check_cancel(0x10000);  // a chain can span a whole long word
                if (words_[next] != a || words_[next + a_length] != b || !allowed(next, a_length, b)) break;
                // (B, A) -> (M, M)
                neighbour(kJunction, at, weight, allowed(at + a_length, b_length, a), allowed(at, m_length, m));
                at = next;
            }
            if (x != Words::kNone) {  // (x, A) -> (x, M)
                const uint32_t x_length = pieces_ ? symbols_.length(words_[x]) : 0;
                neighbour(before(words_[x]), x, weight, allowed(x, x_length, a), allowed(x, x_length, m));
            }
            if (const uint32_t y = words_[next]; y != Words::kBoundary) {  // (B, y) -> (M, y)
                neighbour(after(y), at, weight, allowed(at + a_length, b_length, y), allowed(at, m_length, y));
            }
            // The merged pair loses what it counted: no more than 64 bits hold.
            uint64_t chain_weight;
            if (__builtin_mul_overflow(in_chain, weight, &chain_weight) ||
                __builtin_add_overflow(lost, chain_weight, &lost)) [[unlikely]] {
                refuse_count(pairs_[merged_pair].key);
            }
            merges += in_chain;
            if (gains_.size() >= kGainBatch) flush_gains(m);
        }
    }
    flush_gains(m);

    // Each neighbour's loss mirrors its gain. The lost pairs are looked up in
    // two rounds, first requesting every index slot, then every record.
    for (uint32_t group : weighted_groups_) pair_index_.prefetch(lost_key(group, a, b));
    lost_pairs_.clear();
    for (uint32_t group : weighted_groups_) {
        lost_pairs_.push_back(find_pair(lost_key(group, a, b)));
        prefetch(&pairs_[lost_pairs_.back()]);
        if (lost_pairs_.back() < stale_.size()) prefetch(&stale_[lost_pairs_.back()]);
    }
    // Losses first (see add_count), then gains. Where the pieces allow a
    // neighbour's pair only before the merge or only after it, the two sides
    // are counted apart.
    for (std::size_t i = 0; i < weighted_groups_.size(); ++i) {
        Group& g = groups_[weighted_groups_[i]];
        subtract_count(lost_pairs_[i], g.weight);
        note_stale(lost_pairs_[i], g);
    }
    for (uint32_t group : one_sided_) {
        Group& g = groups_[group];
        if (g.lost_only == 0) continue;
        const uint32_t lost_pair = find_pair(lost_key(group, a, b));
        subtract_count(lost_pair, g.lost_only);
        note_stale(lost_pair, g);
    }
    subtract_count(merged_pair, lost);
    for (uint32_t group : weighted_groups_) {
        Group& g = groups_[group];
        add_count(g.pair, g.weight);
        g.weight = 0;
    }
    weighted_groups_.clear();
    for (uint32_t group : one_sided_) {
        Group& g = groups_[group];
        if (g.gained_only != 0) add_count(g.pair, g.gained_only);
        g.gained_only = g.lost_only = 0;
    }
    one_sided_.clear();

    for (const Changed& changed : changed_) {
        PairStats& pair = pairs_[changed.pair];
        if (pair.count == 0) {
            pair.list = Lists::kNoList;  // every position left on it is stale
            if (changed.pair < stale_.size()) stale_[changed.pair] = 0;
        } else if (pair.count > changed.before) {
            queue_.push(changed.pair);
        }
    }
    changed_.clear();
    if (pairs_[merged_pair].count != 0) throw std::logic_error("BPE merge left its pair behind");
    occurrences_ -= merges;
    compact_if_worth_it();
}

// Once stale positions and dropped lists outgrow twice the live occurrences
// plus a word per pair, the lists are copied out, the stale positions left
// out of those lists that hold many: the pass (over every pair and the arena)
// is paid for by the garbage it frees, and the arena stays within about three
// times the live occurrences and the pairs. (Twice would compact about twice
// as often, for a little less memory.)
template <typename Position>
void MergeLearner<Position>::compact_if_worth_it() {
    if (lists_.used() <= 3 * occurrences_ + pairs_.size() + kCompactionSlack) return;
    cancel_();
    struct Check {
        const Words& words;
        const SymbolTable& symbols;
        // Whether a position still holds `pair`.
        auto holder(const PairStats& pair) const {
            const uint32_t left = pair.left();
            const uint32_t right = pair.right();
            const uint32_t left_length = symbols.length(left);
            const Words& w = words;
            return [left, right, left_length, &w](Position position) {
                return (w[position] == left) & (w[position + left_length] == right);
            };
        }
        void prefetch(Position position) const { quorvel::prefetch(&words.slots_[position]); }
    };
    stale_.resize(pairs_.size(), 0);
    lists_.compact(pairs_, stale_, Check{words_, symbols_}, threads_, cancel_);
}

// This unit's width (see the top of the file).
#ifndef QUORVEL_WIDE_POSITIONS
using UnitPosition = uint32_t;
#else
using UnitPosition = uint64_t;
#endif
template class MergeLearner<UnitPosition>;
// A learner of a corpus's words, or of a list of pieces.
template MergeLearner<UnitPosition>::MergeLearner(const WordCounts&, SymbolTable&, const std::array<uint32_t, 256>&,
                                                  const CancelCheck&, bool, unsigned);
template MergeLearner<UnitPosition>::MergeLearner(const WordList&, SymbolTable&, const std::array<uint32_t, 256>&,
                                                  const CancelCheck&, bool, unsigned);
// A learner of lines, from a learner of their pieces of either width.
template MergeLearner<UnitPosition>::MergeLearner(WordCounts&, std::unique_ptr<MergeLearner<uint32_t>>, LinePieces&&,
                                                  const std::array<uint32_t, 256>&, const CancelCheck&, unsigned);
template MergeLearner<UnitPosition>::MergeLearner(WordCounts&, std::unique_ptr<MergeLearner<uint64_t>>, LinePieces&&,
                                                  const std::array<uint32_t, 256>&, const CancelCheck&, unsigned);

}  // namespace quorvel::training

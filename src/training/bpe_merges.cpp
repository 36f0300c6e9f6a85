// BPE mode: every byte of the corpus's words, then merged symbols, one per step.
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
#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_order.hpp"
#include "common/bytes.hpp"
#include "common/cancel_check.hpp"
#include "common/fixed_texts.hpp"
#include "training/merge_candidate.hpp"
#include "training/merge_queue.hpp"
#include "training/occurrence_lists.hpp"
#include "training/pair_index.hpp"
#include "training/symbol_table.hpp"
#include "training/training.hpp"
#include "training/word_symbols.hpp"

namespace quorvel::training {

namespace {

// The symbol of a byte that occurs in no word.
constexpr uint32_t kNoSymbol = 0xffffffffU;
// Word bytes and list positions looked at between two cancellation checks.
constexpr uint64_t kPositionsBetweenChecks = uint64_t{1} << 20;
// Counts below this have a table entry of their own while the words are laid out.
constexpr uint64_t kDirectCounts = uint64_t{1} << 16;
// The positions one merge step gains are sorted into lists this many at a time.
constexpr std::size_t kGainBatch = std::size_t{1} << 16;
// Words of garbage the occurrence lists may hold beyond the live occurrences
// and one word per pair before they are compacted (small, so that even small
// corpora exercise compaction).
constexpr std::size_t kCompactionSlack = 256;

// The one-byte symbols in the order in which the byte-ordered list of distinct
// words first shows them (word by word, left to right within a word). Found
// without sorting the words: for each byte, the smallest word holding it.
// Words are told apart by their first eight bytes where those differ, and
// otherwise compared whole, but one word with another at most once, however
// long the two are.
std::vector<unsigned char> bytes_in_first_occurrence_order(const WordCounts& words, const CancelCheck& cancel) {
    std::array<ByteOrderKey, 256> first_word{};   // smallest word holding the byte
    std::array<uint32_t, 256> first_position{};   // where that word first holds it
    std::array<bool, 256> seen{};
    std::array<uint64_t, 256> visited{};  // the last word (numbered from 1) whose first such byte was looked at
    uint64_t number = 0;
    struct Compared {
        const char* other;  // a word this one was compared with
        bool smaller;       // whether this one sorts before it
    };
    std::vector<Compared> compared;
    uint64_t since_check = 0;
    words.for_each([&](std::string_view word, uint64_t) {
        since_check += word.size() + 1;
        if (since_check >= kPositionsBetweenChecks) {
            since_check = 0;
            cancel();
        }
        ++number;
        compared.clear();
        const ByteOrderKey key(word);
        for (uint32_t position = 0; position < word.size(); ++position) {
            if ((position & 0xfffff) == 0xfffff) cancel();
            const auto byte = static_cast<unsigned char>(word[position]);
            if (visited[byte] == number) continue;  // only a byte's first position counts
            visited[byte] = number;
            bool smaller = !seen[byte];
            if (seen[byte]) {
                const ByteOrderKey& first = first_word[byte];
                if (key.prefix != first.prefix) {
                    smaller = key < first;  // settled by the prefixes alone
                } else {
                    // Distinct words never share their bytes' storage: same data, same word.
                    auto known = std::find_if(compared.begin(), compared.end(),
                                              [&](const Compared& c) { return c.other == first.bytes.data(); });
                    if (known == compared.end()) {
                        compared.push_back(Compared{first.bytes.data(), key < first});
                        known = compared.end() - 1;
                    }
                    smaller = known->smaller;
                }
            }
            if (smaller) {
                seen[byte] = true;
                first_word[byte] = key;
                first_position[byte] = position;
            }
        }
    });
    std::vector<unsigned char> order;
    for (int byte = 0; byte < 256; ++byte) {
        if (seen[byte]) order.push_back(static_cast<unsigned char>(byte));
    }
    std::sort(order.begin(), order.end(), [&](unsigned char a, unsigned char b) {
        if (const int by_word = first_word[a].compare(first_word[b])) return by_word < 0;
        return first_position[a] < first_position[b];
    });
    return order;
}

// The words as a linked array of symbols (WordSymbols), the statistics of
// every pair of adjacent symbols with the positions where it occurs
// (OccurrenceLists), and the queue that picks the best pair (MergeQueue).
class MergeLearner {
public:
    // Lays out every distinct word of two or more bytes (a one-byte word never
    // holds a pair) and counts its pairs. `byte_symbol` gives each byte's symbol id.
    MergeLearner(const WordCounts& words, SymbolTable& symbols, const std::array<uint32_t, 256>& byte_symbol,
                 const CancelCheck& cancel)
        : symbols_(symbols), queue_(pairs_, symbols), cancel_(cancel) {
        lay_out_words(words, byte_symbol);
        count_first_pairs(byte_symbol);
    }

    // The best pair left, or false when no word holds two symbols any more.
    bool pop_best(MergeCandidate& best) { return queue_.pop(best); }

    // Merges the pair everywhere, adding the merged symbol to the vocabulary.
    void merge(const MergeCandidate& best);

private:
    // The groups of positions a step gains, by the pair they gain: (merged,
    // merged) between two merges in a row is kJunction, (x, merged) is
    // before(x) and (merged, y) is after(y).
    static constexpr uint32_t kJunction = 0;
    static uint32_t before(uint32_t symbol) { return 1 + 2 * symbol; }
    static uint32_t after(uint32_t symbol) { return 2 + 2 * symbol; }
    // Makes room in the group table for the groups of symbols below `symbols`.
    void make_groups(uint32_t symbols) {
        const std::size_t groups = 1 + 2 * std::size_t{symbols};
        if (groups_.size() >= groups) return;
        groups_.resize(std::max(groups, 2 * groups_.size()));
    }

    // What one merge step knows about one group of gained positions.
    struct Group {
        uint64_t weight = 0;   // weight the group's pair gains (and its lost counterpart loses)
        uint64_t segment = 0;  // the segment being filled for the group
        uint32_t fill = 0;     // positions of the group in gains_ / written to its segment
        uint32_t pair = 0;     // the group's gained pair, once looked up
        uint32_t step = 0;     // the step that looked it up
    };

    struct Gain {
        uint32_t group;
        uint32_t position;
    };

    void lay_out_words(const WordCounts& words, const std::array<uint32_t, 256>& byte_symbol);
    void count_first_pairs(const std::array<uint32_t, 256>& byte_symbol);
    void gain(uint32_t group, uint32_t position, uint64_t weight);
    void flush_gains(uint32_t merged);
    uint32_t find_pair(uint32_t key) const;
    uint32_t find_or_add_pair(uint32_t key);
    uint32_t gained_key(uint32_t group, uint32_t merged) const;
    uint32_t lost_key(uint32_t group, uint32_t left, uint32_t right) const;
    void note_change(uint32_t pair);
    void add_count(uint32_t pair, uint64_t weight);
    void subtract_count(uint32_t pair, uint64_t weight);
    [[noreturn]] void refuse_count(uint32_t key) const;
    void compact_if_worth_it();
    void check_cancel(uint64_t work);

    SymbolTable& symbols_;
    WordSymbols words_;               // the words' current symbols
    std::vector<PairStats> pairs_;    // every pair ever seen; count 0 when gone
    PairIndex pair_index_;            // pair_key -> index into pairs_
    OccurrenceLists lists_;           // each pair's positions (some stale)
    MergeQueue queue_;                // picks the best pair
    const CancelCheck& cancel_;
    uint64_t work_since_check_ = 0;   // list positions looked at since the last cancellation check
    uint64_t occurrences_ = 0;        // live occurrences of all pairs: adjacent symbols in all words
    uint32_t step_ = 0;               // merge steps begun
    uint32_t merged_ = 0;             // the symbol the current step makes

    // --- one merge step's bookkeeping ---
    std::vector<Gain> gains_;                // positions gained and not yet in their lists
    std::vector<Group> groups_;              // by group
    std::vector<uint32_t> weighted_groups_;  // groups with a weight this step
    std::vector<uint32_t> batch_groups_;     // groups with positions in gains_
    std::vector<uint32_t> lost_pairs_;       // per weighted group: the pair it loses
    struct Changed {
        uint32_t pair;
        uint64_t before;  // count before this step
    };
    std::vector<Changed> changed_;  // pairs whose count this step changed
};

void MergeLearner::check_cancel(uint64_t work) {
    work_since_check_ += work;
    if (work_since_check_ >= kPositionsBetweenChecks) {
        work_since_check_ = 0;
        cancel_();
    }
}

// Words are grouped by count: a histogram of the words' slots per count (a
// direct table for small counts, the few large counts sorted apart) gives each
// group its place, and a second pass writes each word there.
void MergeLearner::lay_out_words(const WordCounts& words, const std::array<uint32_t, 256>& byte_symbol) {
    std::vector<uint64_t> direct(kDirectCounts, 0);  // slots per small count, then the next free slot
    std::vector<uint64_t> large_counts;
    uint64_t total = 1;  // the boundary before the first word
    words.for_each([&](std::string_view word, uint64_t count) {
        check_cancel(1);
        if (word.size() < 2) return;
        if (word.size() > WordSymbols::kMaxWordLength) throw std::length_error("corpus word too long for BPE training");
        total += word.size() + 1;
        if (count < kDirectCounts) {
            direct[count] += word.size() + 1;
        } else {
            large_counts.push_back(count);
        }
    });
    if (total >= WordSymbols::kNone) throw std::length_error("too many distinct word bytes in the corpus for BPE training");
    std::sort(large_counts.begin(), large_counts.end());
    std::vector<uint64_t> large(large_counts.size(), 0);  // slots per large count, then the next free slot
    words.for_each([&](std::string_view word, uint64_t count) {
        check_cancel(1);
        if (word.size() < 2 || count < kDirectCounts) return;
        large[std::lower_bound(large_counts.begin(), large_counts.end(), count) - large_counts.begin()] +=
            word.size() + 1;
    });

    // Each group's first slot; a run of words of one count starts there.
    uint64_t next = 1;
    auto place = [&](uint64_t& slots, uint64_t count) {
        if (slots == 0) return;
        words_.run_start_.push_back(static_cast<uint32_t>(next));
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
    slots[0] = WordSymbols::kBoundary;
    words.for_each([&](std::string_view word, uint64_t count) {
        check_cancel(1);
        if (word.size() < 2) return;
        uint64_t& at = count < kDirectCounts
                           ? direct[count]
                           : large[std::lower_bound(large_counts.begin(), large_counts.end(), count) -
                                   large_counts.begin()];
        uint32_t* out = slots.data() + at;
        for (std::size_t i = 0; i < word.size(); ++i) {
            out[i] = byte_symbol[static_cast<unsigned char>(word[i])];
            if ((i & 0xfffff) == 0xfffff) check_cancel(0x100000);
        }
        out[word.size()] = WordSymbols::kBoundary;
        at += word.size() + 1;
        check_cancel(word.size() & 0xfffff);
    });
}

// Every symbol is one byte now, so the pairs are counted in two tables indexed
// by the bytes, with no hashing; each pair then gets one segment of exactly
// its number of occurrences, filled by a second pass.
void MergeLearner::count_first_pairs(const std::array<uint32_t, 256>& byte_symbol) {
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
    const std::size_t runs = words_.run_start_.size();

    std::vector<uint64_t> weight(n * n, 0);  // by pair of dense numbers: weighted count
    std::vector<uint64_t> found(n * n, 0);   // by pair: occurrences, then how many are filled in
    auto for_each_occurrence = [&](auto&& visit) {
        for (std::size_t run = 0; run < runs; ++run) {
            const uint32_t begin = words_.run_start_[run];
            const uint32_t end = run + 1 < runs ? words_.run_start_[run + 1] : static_cast<uint32_t>(slots.size() - 1);
            const uint64_t count = words_.run_count_[run];
            for (uint32_t at = begin; at < end; ++at) {
                const uint32_t left = slots[at];
                const uint32_t right = slots[at + 1];
                if (left != WordSymbols::kBoundary && right != WordSymbols::kBoundary) {
                    visit(at, dense[left] * n + dense[right], count);
                }
                if ((at & 0xffff) == 0) check_cancel(0x10000);
            }
        }
    };
    for_each_occurrence([&](uint32_t, std::size_t pair, uint64_t count) {
        if (__builtin_add_overflow(weight[pair], count, &weight[pair])) [[unlikely]] {
            refuse_count(pair_key(symbol_bytes[pair / n], symbol_bytes[pair % n]));
        }
        ++found[pair];
    });

    std::vector<uint32_t> record_of(n * n, 0);  // by pair: its record
    for (std::size_t pair = 0; pair < n * n; ++pair) {
        if (found[pair] == 0) continue;
        occurrences_ += found[pair];
        record_of[pair] = static_cast<uint32_t>(pairs_.size());
        const uint32_t key = pair_key(symbol_bytes[pair / n], symbol_bytes[pair % n]);
        pair_index_.insert(key, static_cast<uint32_t>(pairs_.size()));
        pairs_.push_back(PairStats{weight[pair], lists_.add_segment(OccurrenceLists::kNoList, found[pair]), key, 0});
        found[pair] = 0;
    }
    for_each_occurrence([&](uint32_t at, std::size_t pair, uint64_t) {
        lists_.positions(pairs_[record_of[pair]].list)[found[pair]++] = at;
    });
    for (uint32_t p = 0; p < pairs_.size(); ++p) queue_.push(p);
}

uint32_t MergeLearner::find_pair(uint32_t key) const {
    const uint32_t p = pair_index_.find(key);
    if (p == PairIndex::kAbsent) throw std::logic_error("BPE merge lost a pair it never counted");
    return p;
}

uint32_t MergeLearner::find_or_add_pair(uint32_t key) {
    const auto next = static_cast<uint32_t>(pairs_.size());
    const uint32_t p = pair_index_.find_or_insert(key, next);
    if (p == next) pairs_.push_back(PairStats{0, OccurrenceLists::kNoList, key, 0});
    return p;
}

// The pair a group gains: (x, M), (M, y) or (M, M).
uint32_t MergeLearner::gained_key(uint32_t group, uint32_t merged) const {
    const uint32_t other = (group - 1) / 2;
    if (group == kJunction) return pair_key(merged, merged);
    return group % 2 == 1 ? pair_key(other, merged) : pair_key(merged, other);
}

// The pair a group loses as it gains its own, when (A, B) is merged: (x, A),
// (B, y) or, between two merges, (B, A).
uint32_t MergeLearner::lost_key(uint32_t group, uint32_t left, uint32_t right) const {
    const uint32_t other = (group - 1) / 2;
    if (group == kJunction) return pair_key(right, left);
    return group % 2 == 1 ? pair_key(other, left) : pair_key(right, other);
}

// Remembers a pair's count before the step first changes it.
void MergeLearner::note_change(uint32_t p) {
    PairStats& pair = pairs_[p];
    if (pair.touched != step_) {
        pair.touched = step_;
        changed_.push_back(Changed{p, pair.count});
    }
}

// A step takes every loss before any gain. Each lost occurrence was counted
// before the step, so no count drops below zero on the way; and once the
// losses are taken, counts only rise, so a gain that passes 64 bits makes a
// total that truly does not fit, which is refused instead of wrapping round
// to a small count that would rank the pair as rare.
void MergeLearner::add_count(uint32_t p, uint64_t weight) {
    note_change(p);
    PairStats& pair = pairs_[p];
    if (__builtin_add_overflow(pair.count, weight, &pair.count)) [[unlikely]] refuse_count(pair.key);
}

void MergeLearner::subtract_count(uint32_t p, uint64_t weight) {
    note_change(p);
    PairStats& pair = pairs_[p];
    if (__builtin_sub_overflow(pair.count, weight, &pair.count)) [[unlikely]] {
        throw std::logic_error("BPE merge took more from a pair than it counted");
    }
}

void MergeLearner::refuse_count(uint32_t key) const {
    throw std::overflow_error(counts_beyond_64_bits(symbols_.bytes(left_of(key)) + symbols_.bytes(right_of(key))));
}

void MergeLearner::gain(uint32_t g, uint32_t position, uint64_t weight) {
    Group& group = groups_[g];
    if (weight != 0) {
        if (group.weight == 0) weighted_groups_.push_back(g);
        // The group's weight is part of its pair's count at the end of the step.
        if (__builtin_add_overflow(group.weight, weight, &group.weight)) [[unlikely]] {
            refuse_count(gained_key(g, merged_));
        }
    }
    if (group.fill++ == 0) batch_groups_.push_back(g);
    gains_.push_back(Gain{g, position});
}

// Sorts the gained positions collected so far into one new segment per pair,
// in front of that pair's list. The pairs' index slots lie scattered over a
// large table: all of them are requested before the first is needed.
void MergeLearner::flush_gains(uint32_t merged) {
    for (uint32_t g : batch_groups_) {
        if (groups_[g].step != step_) pair_index_.prefetch(gained_key(g, merged));
    }
    for (uint32_t g : batch_groups_) {
        Group& group = groups_[g];
        if (group.step != step_) {
            group.step = step_;
            group.pair = find_or_add_pair(gained_key(g, merged));
        }
        PairStats& pair = pairs_[group.pair];
        pair.list = lists_.add_segment(pair.list, group.fill);
        group.segment = pair.list;
        group.fill = 0;
    }
    for (const Gain& gained : gains_) {
        Group& group = groups_[gained.group];
        lists_.positions(group.segment)[group.fill++] = gained.position;
    }
    for (uint32_t g : batch_groups_) groups_[g].fill = 0;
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
void MergeLearner::merge(const MergeCandidate& best) {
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
    for (uint64_t segment = list; segment != OccurrenceLists::kNoList; segment = lists_.next(segment)) {
        const std::size_t length = lists_.length(segment);
        for (std::size_t i = 0; i < length; ++i) {
            if ((i & 0xffff) == 0xffff) check_cancel(0x10000);
            // Positions lie scattered over the words: ask for one a few places ahead.
            if (i + 8 < length) prefetch(&words_.slots_[lists_.positions(segment)[i + 8]]);
            const uint32_t position = lists_.positions(segment)[i];  // flushing gains may move the arena
            if (words_[position] != a || words_[position + a_length] != b) continue;

            // The chain's left end (a chain is walked once: its merges take
            // every occurrence in it off the list for good).
            uint32_t start = position;
            for (uint64_t walked = 1;; ++walked) {
                if ((walked & 0xffff) == 0) check_cancel(0x10000);
                const uint32_t before_b = words_.previous(start);
                if (before_b == WordSymbols::kNone || words_[before_b] != b) break;
                if (a == b) {
                    start = before_b;
                    continue;
                }
                const uint32_t before_a = words_.previous(before_b);
                if (before_a == WordSymbols::kNone || words_[before_a] != a) break;
                start = before_a;
            }

            const uint64_t weight = words_.count_at(start);
            const uint32_t x = words_.previous(start);
            uint32_t at = start;
            uint64_t in_chain = 0;
            uint32_t next;  // where the symbol after the chain starts
            for (;;) {
                next = at + m_length;
                words_.merge(at, a_length, b_length, m);
                if ((++in_chain & 0xffff) == 0) check_cancel(0x10000);  // a chain can span a whole long word
                if (words_[next] != a || words_[next + a_length] != b) break;
                gain(kJunction, at, weight);  // (B, A) -> (M, M)
                at = next;
            }
            if (x != WordSymbols::kNone) gain(before(words_[x]), x, weight);  // (x, A) -> (x, M)
            if (words_[next] != WordSymbols::kBoundary) gain(after(words_[next]), at, weight);  // (B, y) -> (M, y)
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
    }
    for (std::size_t i = 0; i < weighted_groups_.size(); ++i) {
        subtract_count(lost_pairs_[i], groups_[weighted_groups_[i]].weight);
    }
    subtract_count(merged_pair, lost);
    for (const uint32_t g : weighted_groups_) {
        Group& group = groups_[g];
        add_count(group.pair, group.weight);
        group.weight = 0;
    }
    weighted_groups_.clear();

    for (const Changed& changed : changed_) {
        PairStats& pair = pairs_[changed.pair];
        if (pair.count == 0) {
            pair.list = OccurrenceLists::kNoList;  // every position left on it is stale
        } else if (pair.count > changed.before) {
            queue_.push(changed.pair);
        }
    }
    changed_.clear();
    if (pairs_[merged_pair].count != 0) throw std::logic_error("BPE merge left its pair behind");
    occurrences_ -= merges;
    compact_if_worth_it();
}

// Once stale positions and dropped lists outgrow the live occurrences plus a
// word per pair, the live positions are copied out: the pass (over every pair
// and the arena) is paid for by the garbage it frees, and the arena stays
// within about twice the live occurrences and the pairs.
void MergeLearner::compact_if_worth_it() {
    if (lists_.used() <= 2 * occurrences_ + pairs_.size() + kCompactionSlack) return;
    cancel_();
    struct Check {
        const WordSymbols& words;
        const SymbolTable& symbols;
        bool holds(const PairStats& pair, uint32_t position) const {
            return words[position] == pair.left() && words[position + symbols.length(pair.left())] == pair.right();
        }
        void prefetch(uint32_t position) const { quorvel::prefetch(&words.slots_[position]); }
    };
    lists_.compact(pairs_, Check{words_, symbols_}, [&](std::size_t work) { check_cancel(work); });
}

}  // namespace

// Merge steps between two progress reports: a report is cheap, but not free.
constexpr uint64_t kStepsBetweenReports = 256;

void learn_bpe_merges(WordCounts&& words, uint64_t vocab_size, std::vector<std::string>& vocab,
                      TokenIndex& index, const CancelCheck& cancel, const MergeProgress& progress) {
    SymbolTable symbols(vocab, index);

    // Phase 1: every byte that occurs in a word, whatever vocab_size says.
    std::array<uint32_t, 256> byte_symbol;
    byte_symbol.fill(kNoSymbol);
    for (unsigned char byte : bytes_in_first_occurrence_order(words, cancel)) {
        byte_symbol[byte] = symbols.add(std::string_view(reinterpret_cast<const char*>(&byte), 1));
    }
    if (vocab.size() >= vocab_size) return;

    // Phase 2: the words laid out as symbols, and their pairs counted; the
    // word table is no longer needed after.
    cancel();
    MergeLearner learner(words, symbols, byte_symbol, cancel);
    words.clear();

    // Phase 3: merge steps. A merged token that is already in the vocabulary (a
    // special token, or bytes reached through another pair) adds nothing but
    // still counts as a step.
    // At most this many steps can run: one per entry still wanted, up to the cap.
    const uint64_t most = std::min<uint64_t>(vocab_size - vocab.size(), kMaxMergeSteps);
    MergeCandidate best{};
    uint64_t steps = 0;
    for (; vocab.size() < vocab_size && steps < kMaxMergeSteps; ++steps) {
        cancel();
        if (progress && steps % kStepsBetweenReports == 0) progress(steps, most);
        if (!learner.pop_best(best)) break;
        learner.merge(best);
    }
    if (progress) progress(steps, most);
}

}  // namespace quorvel::training

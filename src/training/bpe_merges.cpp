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
// date: each pair remembers the words it occurs in, a merge rewrites only
// those words and adjusts the counts of the pairs they lose and gain, and a
// priority queue (MergeQueue) picks the best pair.
#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_order.hpp"
#include "common/bytes.hpp"
#include "training/merge_candidate.hpp"
#include "training/merge_queue.hpp"
#include "training/pair_index.hpp"
#include "training/symbol_table.hpp"
#include "training/training.hpp"

namespace quorvel::training {

namespace {

// The one-byte symbols in the order in which the byte-ordered list of distinct
// words first shows them (word by word, left to right within a word). Found
// without sorting the words: for each byte, the smallest word holding it.
std::vector<unsigned char> bytes_in_first_occurrence_order(const WordCounts& words) {
    std::array<std::string_view, 256> first_word{};  // smallest word holding the byte
    std::array<uint32_t, 256> first_position{};      // where that word first holds it
    std::array<bool, 256> seen{};
    words.for_each([&](std::string_view word, uint64_t) {
        for (uint32_t position = 0; position < word.size(); ++position) {
            const auto byte = static_cast<unsigned char>(word[position]);
            // Distinct words never share their bytes' storage: same data, same word.
            if (seen[byte] && first_word[byte].data() == word.data()) continue;
            if (!seen[byte] || byte_order_less(word, first_word[byte])) {
                seen[byte] = true;
                first_word[byte] = word;
                first_position[byte] = position;
            }
        }
    });
    std::vector<unsigned char> order;
    for (int byte = 0; byte < 256; ++byte) {
        if (seen[byte]) order.push_back(static_cast<unsigned char>(byte));
    }
    std::sort(order.begin(), order.end(), [&](unsigned char a, unsigned char b) {
        if (first_word[a] != first_word[b]) return byte_order_less(first_word[a], first_word[b]);
        return first_position[a] < first_position[b];
    });
    return order;
}

// The words as symbol-id runs with the pair statistics over them.
class MergeLearner {
public:
    // Takes every distinct word of two or more bytes (a one-byte word never
    // holds a pair) and counts its pairs. `merges_wanted`, the most steps that
    // can run, and `heap_pairs` only tune speed (see learn_bpe_merges).
    MergeLearner(const WordCounts& counts, uint64_t merges_wanted, uint64_t heap_pairs)
        : queue_(pairs_, symbols_table_, heap_pairs == kAutomaticHeapPairs ? kMinTrimSize : 0),
          fixed_heap_size_(heap_pairs == kAutomaticHeapPairs ? 0 : heap_pairs),
          merges_left_(merges_wanted) {
        std::size_t total = 0;
        counts.for_each([&](std::string_view word, uint64_t) {
            if (word.size() >= 2) total += word.size();
        });
        symbols_.reserve(total);
        counts.for_each([&](std::string_view word, uint64_t count) {
            if (word.size() < 2) return;
            if (words_.size() == 0xffffffffU) throw std::length_error("too many distinct words in the corpus");
            words_.push_back(Word{symbols_.size(), static_cast<uint32_t>(word.size()), 0, count});
            for (unsigned char byte : word) symbols_.push_back(byte);
        });
        for (uint32_t w = 0; w < words_.size(); ++w) {
            const uint32_t* s = symbols_.data() + words_[w].start;
            for (uint32_t k = 0; k + 1 < words_[w].length; ++k) gain(s[k], s[k + 1], words_[w].count, w);
            if (pending_.size() >= kUpdateBatch) apply_pending();
        }
        apply_pending();
        changed_.clear();
        queue_.start(heap_size());
    }

    // The best pair left, or false when no word holds two symbols any more.
    bool pop_best(MergeCandidate& best) { return queue_.pop(best); }

    // Merges the pair everywhere and returns the merged symbol's bytes.
    const std::string& merge(const MergeCandidate& best) {
        ++step_;
        const uint32_t left = pairs_[best.pair].left;
        const uint32_t right = pairs_[best.pair].right;
        const uint32_t merged = symbols_table_.concat(left, right);
        // Every word holding the pair is on its list (lists are only dropped
        // when a count reaches zero), and no rewrite can gain the pair being
        // merged, since the merged symbol is longer than either of its parts.
        const std::vector<uint32_t> holders = std::move(pairs_[best.pair].words);
        for (std::size_t i = 0; i < holders.size(); ++i) {
            // The words lie scattered in memory: ask for the ones a few places
            // ahead now, so that they are in cache when their turn comes.
            if (i + 16 < holders.size()) prefetch(&words_[holders[i + 16]]);
            if (i + 8 < holders.size()) prefetch(&symbols_[words_[holders[i + 8]].start]);
            const uint32_t w = holders[i];
            if (words_[w].last_step == step_) continue;  // listed twice
            words_[w].last_step = step_;
            rewrite(w, best.pair, merged);
            if (pending_.size() >= kUpdateBatch) apply_pending();
        }
        apply_pending();
        if (pairs_[best.pair].count != 0) throw std::logic_error("BPE merge left its pair behind");
        for (uint32_t p : changed_) {
            if (pairs_[p].count == 0) std::vector<uint32_t>().swap(pairs_[p].words);
            queue_.changed(p);
        }
        changed_.clear();
        if (merges_left_ > 0) --merges_left_;
        queue_.trim(heap_size());
        return symbols_table_.bytes(merged);
    }

private:
    // Heaps of up to this many entries are never trimmed; a trim costs a pass
    // over the whole queue, so it must not run often.
    static constexpr uint64_t kMinTrimSize = 1 << 14;

    // About as many pairs as the steps left can use stay in the heap.
    uint64_t heap_size() const {
        if (fixed_heap_size_ != 0) return fixed_heap_size_;
        return std::min<uint64_t>(merges_left_, kMaxMergeSteps) + 1024;
    }

    struct Word {
        std::size_t start;   // first symbol in symbols_
        uint32_t length;     // current number of symbols; shrinks with each merge
        uint32_t last_step;  // the last step that rewrote the word
        uint64_t count;      // occurrences in the corpus
    };

    struct PairStats {
        uint32_t left;
        uint32_t right;
        uint64_t count;               // sum of the word counts, over every occurrence
        uint32_t last_changed_step;   // so each step lists a changed pair once
        std::vector<uint32_t> words;  // every word holding the pair (and maybe stale extras)
    };

    // Rewrites word `w`, replacing each non-overlapping occurrence of the pair
    // (taken from the left) by `merged`, in place and in one pass, and moves
    // the counts of the pairs the word loses and gains. An old pair is lost
    // when either of its symbols is merged; a new pair is gained when either of
    // its symbols is the merged one; every other pair stays as it was.
    void rewrite(uint32_t w, uint32_t pair, uint32_t merged) {
        const uint32_t left = pairs_[pair].left;
        const uint32_t right = pairs_[pair].right;
        Word& word = words_[w];
        uint32_t* s = symbols_.data() + word.start;
        const uint32_t n = word.length;
        uint32_t first = 0;
        while (first + 1 < n && !(s[first] == left && s[first + 1] == right)) ++first;
        if (first + 1 >= n) return;  // a stale entry on the pair's list

        const uint64_t count = word.count;
        uint32_t out = first;         // next position to write; s[0, out) is the new word so far
        bool after_merged = false;    // s[out - 1] is a merged symbol written by this rewrite
        for (uint32_t j = first; j < n;) {
            if (j + 1 < n && s[j] == left && s[j + 1] == right) {
                // Lost: the pair ending here (unless its left symbol was merged
                // too, then the previous merge lost it), this pair, and the pair
                // starting at its right symbol. s[out - 1] is still the old s[j - 1]
                // when that was not merged.
                if (j > 0 && !after_merged) lose(s[out - 1], left, count);
                pairs_[pair].count -= count;
                if (j + 2 < n) lose(right, s[j + 2], count);
                if (out > 0) gain(s[out - 1], merged, count, w);
                s[out++] = merged;
                j += 2;
                after_merged = true;
            } else {
                if (after_merged) gain(merged, s[j], count, w);
                s[out++] = s[j++];
                after_merged = false;
            }
        }
        word.length = out;
    }

    // A word's lost and gained pairs are collected first and applied in
    // batches: the pair lookups are scattered over a large table, and a batch
    // lets every lookup's memory be requested before the first is needed.
    // Counts only add up, so applying them later changes no result.
    struct PairUpdate {
        uint32_t left;
        uint32_t right;
        uint64_t count;   // weight of the occurrence
        uint32_t word;    // the word that gains the pair, or kLost
        uint32_t pair;    // the pair's record, once looked up
    };
    static constexpr uint32_t kLost = 0xffffffffU;
    static constexpr std::size_t kUpdateBatch = 256;

    void gain(uint32_t left, uint32_t right, uint64_t count, uint32_t w) {
        pending_.push_back(PairUpdate{left, right, count, w, 0});
        pair_index_.prefetch(left, right);
    }

    void lose(uint32_t left, uint32_t right, uint64_t count) {
        pending_.push_back(PairUpdate{left, right, count, kLost, 0});
        pair_index_.prefetch(left, right);
    }

    // Applies the collected updates: first finds (or makes) every record and
    // requests its memory, then changes the counts and occurrence lists.
    void apply_pending() {
        for (PairUpdate& update : pending_) {
            uint32_t p = pair_index_.find(update.left, update.right);
            if (p == PairIndex::kAbsent) {
                p = static_cast<uint32_t>(pairs_.size());
                pairs_.push_back(PairStats{update.left, update.right, 0, 0, {}});
                pair_index_.insert(update.left, update.right, p);
            }
            update.pair = p;
            prefetch(&pairs_[p]);
        }
        for (const PairUpdate& update : pending_) {
            PairStats& pair = pairs_[update.pair];
            if (update.word == kLost) {
                pair.count -= update.count;
            } else {
                pair.count += update.count;
                if (pair.words.empty() || pair.words.back() != update.word) pair.words.push_back(update.word);
            }
            if (pair.last_changed_step != step_) {
                pair.last_changed_step = step_;
                changed_.push_back(update.pair);
            }
        }
        pending_.clear();
    }

    SymbolTable symbols_table_;
    std::vector<uint32_t> symbols_;   // every word's symbol run, back to back
    std::vector<Word> words_;         // distinct words of two or more bytes
    std::vector<PairStats> pairs_;    // every pair ever seen; count 0 when gone
    PairIndex pair_index_;            // (left, right) -> index into pairs_
    MergeQueue<PairStats> queue_;     // picks the best pair
    std::vector<PairUpdate> pending_; // pair updates not yet applied
    std::vector<uint32_t> changed_;   // pairs whose count moved during this step
    uint32_t step_ = 0;               // merge steps begun
    const uint64_t fixed_heap_size_;  // a heap size set by tests; 0 to follow merges_left_
    uint64_t merges_left_;            // steps that may still run (a speed hint)
};

// Merge steps between two calls of the cancellation check: a step takes
// microseconds, so checking every few keeps it cheap and still prompt.
constexpr uint64_t kStepsBetweenChecks = 16;

}  // namespace

void learn_bpe_merges(WordCounts&& words, uint64_t vocab_size, std::vector<std::string>& vocab,
                      TokenIndex& index, const CancelCheck& cancel, uint64_t heap_pairs) {
    // Phase 1: every byte that occurs in a word, whatever vocab_size says.
    for (unsigned char byte : bytes_in_first_occurrence_order(words)) {
        add_token(vocab, index, std::string(1, static_cast<char>(byte)));
    }
    if (vocab.size() >= vocab_size) return;

    // Phase 2: the pair statistics; the word table is no longer needed after.
    cancel();
    const uint64_t merges_wanted = std::min<uint64_t>(vocab_size - vocab.size(), kMaxMergeSteps);
    MergeLearner learner(words, merges_wanted, heap_pairs);
    words.clear();

    // Phase 3: merge steps. A merged token that is already in the vocabulary (a
    // special token, or bytes reached through another pair) adds nothing but
    // still counts as a step.
    MergeCandidate best{};
    for (uint64_t steps = 0; vocab.size() < vocab_size && steps < kMaxMergeSteps; ++steps) {
        if (steps % kStepsBetweenChecks == 0) cancel();
        if (!learner.pop_best(best)) break;
        add_token(vocab, index, learner.merge(best));
    }
}

}  // namespace quorvel::training

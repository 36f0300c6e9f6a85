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
// priority queue holds the candidates. The queue is lazy: a pair is queued
// again when its count rises above what it was queued with, while a count
// that fell is noticed only when its entry reaches the top, and requeued then.
// Pairs too rare to be chosen soon wait on a plain list below a count floor,
// which keeps the heap small; the floor drops when the heap runs dry.
#include <algorithm>
#include <array>
#include <functional>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "training/merge_candidate.hpp"
#include "training/pair_index.hpp"
#include "training/symbol_table.hpp"
#include "training/training.hpp"

namespace quorvel::training {

namespace {

// The one-byte symbols in the order in which the byte-ordered list of distinct
// words first shows them (word by word, left to right within a word). Found
// without sorting the words: for each byte, the smallest word holding it.
std::vector<unsigned char> bytes_in_first_occurrence_order(const WordCounts& words) {
    constexpr uint32_t kNone = 0xffffffffU;
    std::array<uint32_t, 256> first_word;  // smallest word (index) holding the byte
    std::array<uint32_t, 256> first_position{};  // where that word first holds it
    first_word.fill(kNone);
    for (uint32_t i = 0; i < words.size(); ++i) {
        const std::string_view word = words.word(i);
        for (uint32_t position = 0; position < word.size(); ++position) {
            const auto byte = static_cast<unsigned char>(word[position]);
            const uint32_t holder = first_word[byte];
            if (holder == i) continue;  // an earlier position of this word came first
            if (holder == kNone || word < words.word(holder)) {
                first_word[byte] = i;
                first_position[byte] = position;
            }
        }
    }
    std::vector<unsigned char> order;
    for (int byte = 0; byte < 256; ++byte) {
        if (first_word[byte] != kNone) order.push_back(static_cast<unsigned char>(byte));
    }
    std::sort(order.begin(), order.end(), [&](unsigned char a, unsigned char b) {
        if (first_word[a] != first_word[b]) return words.word(first_word[a]) < words.word(first_word[b]);
        return first_position[a] < first_position[b];
    });
    return order;
}

// The words as symbol-id runs with the pair statistics over them.
class MergeLearner {
public:
    // Takes every distinct word of two or more bytes (a one-byte word never
    // holds a pair) and counts its pairs.
    // `heap_pairs`, how many of the most frequent pairs start in the heap, only
    // tunes the count floor.
    MergeLearner(const WordCounts& counts, uint64_t heap_pairs) {
        std::size_t total = 0;
        for (uint32_t i = 0; i < counts.size(); ++i) {
            if (counts.word(i).size() >= 2) total += counts.word(i).size();
        }
        symbols_.reserve(total);
        for (uint32_t i = 0; i < counts.size(); ++i) {
            const std::string_view word = counts.word(i);
            if (word.size() < 2) continue;
            words_.push_back(Word{symbols_.size(), static_cast<uint32_t>(word.size()), 0, counts.count(i)});
            for (unsigned char byte : word) symbols_.push_back(byte);
        }
        for (uint32_t w = 0; w < words_.size(); ++w) {
            const uint32_t* s = symbols_.data() + words_[w].start;
            for (uint32_t k = 0; k + 1 < words_[w].length; ++k) gain(s[k], s[k + 1], words_[w].count, w);
        }
        changed_.clear();
        floor_ = initial_floor(heap_pairs);
        for (uint32_t p = 0; p < pairs_.size(); ++p) queue(p);
    }

    // Every pair with a count above zero has an entry with at least that count,
    // and pairs rank by count first, so the first entry to surface whose count
    // is its pair's current count is the best pair.

    // The best pair left, or false when no word holds two symbols any more.
    bool pop_best(MergeCandidate& best) {
        do {
            while (!queue_.empty()) {
                std::pop_heap(queue_.begin(), queue_.end());
                best = queue_.back();
                queue_.pop_back();
                const uint64_t count = pairs_[best.pair].count;
                if (count == best.count) return true;
                // Fallen since it was queued: requeue it at its true count. (Risen
                // counts were queued when they rose, so that entry surfaces first.)
                if (count != 0 && count < best.count) queue(best.pair);
            }
        } while (lower_floor());
        return false;
    }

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
        for (uint32_t w : holders) {
            if (words_[w].last_step == step_) continue;  // listed twice
            words_[w].last_step = step_;
            rewrite(w, best.pair, merged);
        }
        if (pairs_[best.pair].count != 0) throw std::logic_error("BPE merge left its pair behind");
        for (uint32_t p : changed_) {
            if (pairs_[p].count == 0) {
                std::vector<uint32_t>().swap(pairs_[p].words);
            } else if (pairs_[p].count > pairs_[p].queued_count) {
                queue(p);
            }
        }
        changed_.clear();
        return symbols_table_.bytes(merged);
    }

private:
    struct Word {
        std::size_t start;   // first symbol in symbols_
        uint32_t length;     // current number of symbols; shrinks with each merge
        uint32_t last_step;  // the last step that rewrote the word
        uint64_t count;      // occurrences in the corpus
    };

    struct PairStats {
        uint32_t left;
        uint32_t right;
        uint64_t count;         // sum of the counts of the words, over every occurrence
        uint64_t queued_count;  // the count of its last queue entry (at least the count, or requeued)
        uint32_t last_changed_step;  // so each step lists a changed pair once
        std::vector<uint32_t> words;  // holds every word the pair occurs in (maybe stale extras)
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

    void gain(uint32_t left, uint32_t right, uint64_t count, uint32_t w) {
        uint32_t p = pair_index_.find(left, right);
        if (p == PairIndex::kAbsent) {
            p = static_cast<uint32_t>(pairs_.size());
            pairs_.push_back(PairStats{left, right, 0, 0, ~0U, {}});
            pair_index_.insert(left, right, p);
        }
        PairStats& pair = pairs_[p];
        pair.count += count;
        if (pair.words.empty() || pair.words.back() != w) pair.words.push_back(w);
        mark_changed(p);
    }

    void lose(uint32_t left, uint32_t right, uint64_t count) {
        const uint32_t p = pair_index_.find(left, right);
        PairStats& pair = pairs_[p];
        pair.count -= count;
        mark_changed(p);
    }

    void mark_changed(uint32_t p) {
        if (pairs_[p].last_changed_step != step_) {
            pairs_[p].last_changed_step = step_;
            changed_.push_back(p);
        }
    }

    // Queues pair `p` at its current count: in the heap at or above the floor,
    // on the waiting list below it. Either way some entry of the pair then
    // holds at least its count, which is all that pop_best() relies on.
    void queue(uint32_t p) {
        PairStats& pair = pairs_[p];
        pair.queued_count = pair.count;
        if (pair.count < floor_) {
            waiting_.push_back(p);
            return;
        }
        queue_.push_back(MergeCandidate{pair.count, symbols_table_.key(pair.left), symbols_table_.key(pair.right), p});
        std::push_heap(queue_.begin(), queue_.end());
    }

    // The count of the pair ranked `heap_pairs` (1 when there are fewer pairs).
    uint64_t initial_floor(uint64_t heap_pairs) const {
        const uint64_t rank = heap_pairs;
        if (rank >= pairs_.size()) return 1;
        std::vector<uint64_t> counts;
        counts.reserve(pairs_.size());
        for (const PairStats& pair : pairs_) counts.push_back(pair.count);
        std::nth_element(counts.begin(), counts.begin() + rank, counts.end(), std::greater<>());
        return std::max<uint64_t>(1, counts[rank]);
    }

    // Called when the heap holds no valid entry: every live pair then waits
    // below the floor. Halves the floor under the best waiting count and moves
    // the pairs that now reach it into the heap. False when no pair is left.
    bool lower_floor() {
        uint64_t best_waiting = 0;
        for (uint32_t p : waiting_) best_waiting = std::max(best_waiting, pairs_[p].count);
        if (best_waiting == 0) {
            waiting_.clear();
            return false;
        }
        floor_ = std::max<uint64_t>(1, best_waiting / 2);
        std::vector<uint32_t> still_waiting;
        for (uint32_t p : waiting_) {
            const uint64_t count = pairs_[p].count;
            if (count == 0) continue;
            if (count >= floor_) {
                queue(p);
            } else {
                still_waiting.push_back(p);
            }
        }
        waiting_.swap(still_waiting);
        return true;
    }

    SymbolTable symbols_table_;
    std::vector<uint32_t> symbols_;   // every word's symbol run, back to back
    std::vector<Word> words_;         // distinct words of two or more bytes
    std::vector<PairStats> pairs_;    // every pair ever seen; count 0 when gone
    PairIndex pair_index_;            // (left, right) -> index into pairs_
    std::vector<MergeCandidate> queue_;  // max-heap of candidates, some stale
    std::vector<uint32_t> waiting_;   // pairs queued below the floor (some stale or repeated)
    uint64_t floor_ = 1;              // the lowest count queued in the heap
    std::vector<uint32_t> changed_;   // pairs whose count moved during this step
    uint32_t step_ = 0;               // merge steps begun
};

}  // namespace

void learn_bpe_merges(WordCounts&& words, uint64_t vocab_size, std::vector<std::string>& vocab,
                      TokenIndex& index, uint64_t heap_pairs) {
    // Phase 1: every byte that occurs in a word, whatever vocab_size says.
    for (unsigned char byte : bytes_in_first_occurrence_order(words)) {
        add_token(vocab, index, std::string(1, static_cast<char>(byte)));
    }
    if (vocab.size() >= vocab_size) return;

    // Phase 2: the pair statistics; the word table is no longer needed after.
    // Most pairs are far too rare to be chosen by the steps that can run:
    // about twice as many as there are steps start in the heap.
    if (heap_pairs == kAutomaticHeapPairs) {
        heap_pairs = std::min<uint64_t>(vocab_size - vocab.size(), kMaxMergeSteps) * 2 + 1024;
    }
    MergeLearner learner(words, heap_pairs);
    words.clear();

    // Phase 3: merge steps. A merged token that is already in the vocabulary (a
    // special token, or bytes reached through another pair) adds nothing but
    // still counts as a step.
    MergeCandidate best{};
    for (uint64_t steps = 0; vocab.size() < vocab_size && steps < kMaxMergeSteps; ++steps) {
        if (!learner.pop_best(best)) break;
        add_token(vocab, index, learner.merge(best));
    }
}

}  // namespace quorvel::training

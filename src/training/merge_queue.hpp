// MergeQueue: which pair to merge next, without rescanning every pair.
//
// A max-heap of MergeCandidates, kept lazy: a pair is queued again when its
// count rises above what it was last queued with, while a count that fell is
// noticed only when its entry reaches the top, and requeued there at its true
// count. So every pair with a count above zero always has an entry holding at
// least that count, and since candidates rank by count first, the first entry
// to surface that holds its pair's current count is the best pair.
//
// Most pairs are far too rare ever to be chosen, and a heap of millions of
// them makes every pop a chain of cache misses. So pairs below a count floor
// wait on a plain list instead; the invariant above then holds for the heap
// and the list together. When the heap runs dry the floor drops and the pairs
// that reach it move into the heap; when the heap grows far beyond what the
// remaining steps can use, the floor rises and the rare pairs move out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "training/merge_candidate.hpp"
#include "training/symbol_table.hpp"

namespace quorvel::training {

// `Pair` is the learner's pair record; the queue reads its symbol ids `left`
// and `right` and its current weighted `count` (0 once no word holds it).
template <typename Pair>
class MergeQueue {
public:
    // A heap of up to `min_trim_size` entries is never trimmed.
    MergeQueue(const std::vector<Pair>& pairs, const SymbolTable& symbols, uint64_t min_trim_size)
        : pairs_(pairs), symbols_(symbols), min_trim_size_(min_trim_size) {}

    // Queues every pair known so far, keeping about `heap_size` of the most
    // frequent ones in the heap.
    void start(uint64_t heap_size) {
        std::vector<uint32_t> all(pairs_.size());
        for (uint32_t p = 0; p < all.size(); ++p) all[p] = p;
        requeue(std::move(all), heap_size);
    }

    // To be called when pair `p` is new or its count changed.
    void changed(uint32_t p) {
        if (p >= queued_count_.size()) {
            queued_count_.resize(p + 1, 0);
            seen_mark_.resize(p + 1, 0);
        }
        if (pairs_[p].count > queued_count_[p]) queue(p);
    }

    // The best pair, or false when no pair is left.
    bool pop(MergeCandidate& best) {
        do {
            while (!heap_.empty()) {
                std::pop_heap(heap_.begin(), heap_.end());
                best = heap_.back();
                heap_.pop_back();
                const uint64_t count = pairs_[best.pair].count;
                if (count == best.count) return true;
                // Fallen since queued (a risen count has a newer, higher entry).
                if (count != 0 && count < best.count) queue(best.pair);
            }
        } while (lower_floor());
        return false;
    }

    // Moves rare pairs out once the heap holds far more than `wanted` entries.
    void trim(uint64_t wanted) {
        if (heap_.size() <= 2 * wanted + min_trim_size_) return;
        std::vector<uint32_t> pairs;
        pairs.reserve(heap_.size() + waiting_.size());
        for (const MergeCandidate& entry : heap_) pairs.push_back(entry.pair);
        pairs.insert(pairs.end(), waiting_.begin(), waiting_.end());
        heap_.clear();
        waiting_.clear();
        requeue(std::move(pairs), wanted);
    }

private:
    // Queues `p` at its current count: in the heap at or above the floor, on
    // the waiting list below it.
    void queue(uint32_t p) {
        const uint64_t count = pairs_[p].count;
        queued_count_[p] = count;
        if (count < floor_) {
            waiting_.push_back(p);
            return;
        }
        heap_.push_back(candidate(p));
        std::push_heap(heap_.begin(), heap_.end());
    }

    MergeCandidate candidate(uint32_t p) const {
        const Pair& pair = pairs_[p];
        return MergeCandidate{pair.count, symbols_.key(pair.left), symbols_.key(pair.right), p};
    }

    // Called with an exhausted heap: every live pair is waiting. Lets about as
    // many pairs into the heap as were there at the last requeue.
    bool lower_floor() {
        if (waiting_.empty()) return false;
        std::vector<uint32_t> pairs;
        pairs.swap(waiting_);
        requeue(std::move(pairs), last_heap_size_);
        return !heap_.empty();
    }

    // Queues each live pair of `pairs` once at its current count, with the
    // floor set so that about `heap_size` of them go into the heap.
    void requeue(std::vector<uint32_t> pairs, uint64_t heap_size) {
        queued_count_.resize(pairs_.size(), 0);
        seen_mark_.resize(pairs_.size(), 0);
        ++mark_;
        std::vector<uint32_t> live;
        std::vector<uint64_t> counts;
        for (uint32_t p : pairs) {
            if (pairs_[p].count == 0 || seen_mark_[p] == mark_) continue;
            seen_mark_[p] = mark_;
            live.push_back(p);
            counts.push_back(pairs_[p].count);
        }
        heap_size = std::max<uint64_t>(heap_size, 1);
        last_heap_size_ = heap_size;
        floor_ = 1;
        if (counts.size() > heap_size) {
            std::nth_element(counts.begin(), counts.begin() + heap_size, counts.end(), std::greater<>());
            floor_ = std::max<uint64_t>(1, counts[heap_size]);
        }
        for (uint32_t p : live) {
            queued_count_[p] = pairs_[p].count;
            if (pairs_[p].count < floor_) {
                waiting_.push_back(p);
            } else {
                heap_.push_back(candidate(p));
            }
        }
        std::make_heap(heap_.begin(), heap_.end());
    }

    const std::vector<Pair>& pairs_;
    const SymbolTable& symbols_;
    const uint64_t min_trim_size_;
    std::vector<MergeCandidate> heap_;   // candidates at or above the floor, some stale
    std::vector<uint32_t> waiting_;      // pairs queued below the floor, some stale or repeated
    uint64_t floor_ = 1;                 // lowest count that goes into the heap
    uint64_t last_heap_size_ = 1;        // the heap size the floor was last chosen for
    std::vector<uint64_t> queued_count_; // per pair: the count it was last queued with
    std::vector<uint32_t> seen_mark_;    // per pair: the last requeue that took it
    uint32_t mark_ = 0;                  // current requeue
};

}  // namespace quorvel::training

// MergeQueue: which pair to merge next, without rescanning every pair.
//
// Pairs wait in buckets by count: one bucket per count below kExactCounts,
// then sixteen per power of two. Only the pairs at or above a floor bucket
// sit in a max-heap ordered by MergeOrder; the floor starts above every
// bucket and moves down one non-empty bucket at a time, whenever the heap runs
// dry. So the heap holds the few pairs that can still be chosen soon, a bucket
// is sorted into the heap only once (in linear time, however many of its
// pairs tie), and the work per step does not grow with the number of ties.
//
// Entries are lazy. A pair is queued again when its count rises; a count that
// fell is noticed only when its entry surfaces (a bucket moved into the heap,
// or the heap's top), and the pair is queued again there at its true count.
// So every pair with a count above zero always has an entry at or above that
// count, and the first heap top that holds its pair's current count is the
// best pair. The best count almost never rises during training, but nothing
// here relies on it: a pair whose count rises above the floor goes straight
// into the heap.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "training/merge_candidate.hpp"
#include "training/pair_index.hpp"

namespace quorvel::training {

class MergeQueue {
public:
    MergeQueue(const std::vector<PairStats>& pairs, const SymbolTable& symbols)
        : pairs_(pairs), order_(symbols), waiting_(kBuckets), floor_(kBuckets) {}

    // To be called when pair `p` is new or its count rose.
    void push(uint32_t p) {
        const uint64_t count = pairs_[p].count;
        if (count == 0) return;
        const std::size_t bucket = bucket_of(count);
        if (bucket >= floor_) {
            heap_.push_back(candidate(p, count));
            std::push_heap(heap_.begin(), heap_.end(), order_);
        } else {
            waiting_[bucket].push_back(p);
        }
    }

    // The best pair, or false when no pair is left.
    bool pop(MergeCandidate& best) {
        do {
            while (!heap_.empty()) {
                std::pop_heap(heap_.begin(), heap_.end(), order_);
                best = heap_.back();
                heap_.pop_back();
                const uint64_t count = pairs_[best.pair].count;
                if (count == best.count) return true;
                // Fallen since queued (a risen count has a newer, higher entry).
                if (count != 0 && count < best.count) push(best.pair);
            }
        } while (lower_floor());
        return false;
    }

private:
    static constexpr uint64_t kExactCounts = 1024;
    static constexpr std::size_t kBuckets = kExactCounts + 16 * (64 - 10);

    // Buckets rise with the count: exact below kExactCounts, then the count's
    // power of two and its next four bits.
    static std::size_t bucket_of(uint64_t count) {
        if (count < kExactCounts) return static_cast<std::size_t>(count);
        const int width = std::bit_width(count);  // 11 or more
        return kExactCounts + 16 * static_cast<std::size_t>(width - 11) +
               static_cast<std::size_t>((count >> (width - 5)) & 15);
    }

    MergeCandidate candidate(uint32_t p, uint64_t count) const {
        const PairStats& pair = pairs_[p];
        return MergeCandidate{count, p, static_cast<uint16_t>(pair.left()), static_cast<uint16_t>(pair.right())};
    }

    // Called with an empty heap: moves the highest non-empty bucket below the
    // floor into the heap, sending pairs whose count has fallen since they
    // were queued down to their bucket. False when no bucket is left.
    bool lower_floor() {
        while (floor_ > 0) {
            --floor_;
            std::vector<uint32_t> bucket;
            bucket.swap(waiting_[floor_]);
            for (uint32_t p : bucket) {
                const uint64_t count = pairs_[p].count;
                if (count == 0) continue;
                const std::size_t belongs = bucket_of(count);
                if (belongs < floor_) {
                    waiting_[belongs].push_back(p);
                } else {
                    heap_.push_back(candidate(p, count));
                }
            }
            if (!heap_.empty()) {
                std::make_heap(heap_.begin(), heap_.end(), order_);
                return true;
            }
        }
        return false;
    }

    const std::vector<PairStats>& pairs_;
    MergeOrder order_;
    std::vector<MergeCandidate> heap_;             // candidates at or above the floor, some stale
    std::vector<std::vector<uint32_t>> waiting_;   // per bucket below the floor: pairs, some stale or repeated
    std::size_t floor_;                            // lowest bucket whose pairs go into the heap
};

}  // namespace quorvel::training

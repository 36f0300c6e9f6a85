// PairStats and PairIndex: what the learner knows about each pair of adjacent
// symbols, and how it finds that record from the two symbol ids.
//
// Pairs are looked up once per distinct neighbour symbol of a merge step, so
// the index is one flat array of 8-byte slots (key and record side by side)
// with linear probing, hashed with the process's key: the pairs come from the
// corpus, which must not be able to choose colliding ones. Pairs are never
// removed: a pair whose count drops to zero keeps its record and may come back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/bytes.hpp"
#include "common/keyed_hash.hpp"

namespace quorvel::training {

// A pair's two symbol ids (each below 2^16) as one number: left in the high half.
inline uint32_t pair_key(uint32_t left, uint32_t right) { return (left << 16) | right; }
inline uint32_t left_of(uint32_t key) { return key >> 16; }
inline uint32_t right_of(uint32_t key) { return key & 0xffff; }

struct PairStats {
    uint64_t count;    // sum of the word counts over every occurrence of the pair
    uint64_t list;     // head of its occurrence list (OccurrenceLists), or kNoList
    uint32_t key;      // pair_key(left, right)
    uint32_t touched;  // the last merge step that changed `count`

    uint32_t left() const { return left_of(key); }
    uint32_t right() const { return right_of(key); }
};

class PairIndex {
public:
    static constexpr uint32_t kAbsent = 0xffffffffU;

    PairIndex() : slots_(kInitialSlots), shift_(64 - kInitialBits) {}

    // The record index stored for `key`, or kAbsent.
    uint32_t find(uint32_t key) const {
        for (std::size_t slot = home(key);; slot = (slot + 1) & mask()) {
            if (slots_[slot].key == key) return slots_[slot].record;
            if (slots_[slot].key == kEmpty) return kAbsent;
        }
    }

    // Stores `record` for a key that find() reported absent.
    void insert(uint32_t key, uint32_t record) {
        if (full()) grow();
        place(Slot{key, record});
        ++size_;
    }

    // The record stored for `key`; when there is none, stores `record` and returns it.
    uint32_t find_or_insert(uint32_t key, uint32_t record) {
        if (full()) grow();
        std::size_t slot = home(key);
        for (; slots_[slot].key != kEmpty; slot = (slot + 1) & mask()) {
            if (slots_[slot].key == key) return slots_[slot].record;
        }
        slots_[slot] = Slot{key, record};
        ++size_;
        return record;
    }

    // Asks the processor to load the slot where the search for `key` starts,
    // ahead of a find(); it changes nothing.
    void prefetch(uint32_t key) const { quorvel::prefetch(&slots_[home(key)]); }

private:
    static constexpr int kInitialBits = 12;
    static constexpr std::size_t kInitialSlots = std::size_t{1} << kInitialBits;
    // Symbol ids are below 2^16 and never both 0xffff: this key names no pair.
    static constexpr uint32_t kEmpty = 0xffffffffU;

    struct Slot {
        uint32_t key = kEmpty;
        uint32_t record = 0;
    };

    std::size_t mask() const { return slots_.size() - 1; }
    // At most three quarters of the slots are used: with a well-spread hash
    // the probe runs stay short, and a large table stays small.
    bool full() const { return (size_ + 1) * 4 > slots_.size() * 3; }
    std::size_t home(uint32_t key) const { return hash_.number(key) >> shift_; }

    void place(const Slot& slot) {
        std::size_t at = home(slot.key);
        while (slots_[at].key != kEmpty) at = (at + 1) & mask();
        slots_[at] = slot;
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        --shift_;
        for (const Slot& slot : old) {
            if (slot.key != kEmpty) place(slot);
        }
    }

    std::vector<Slot> slots_;  // kEmpty keys mark free slots
    int shift_;                // 64 - log2(number of slots)
    std::size_t size_ = 0;     // pairs stored
    KeyedHash hash_;           // keyed when the index is made
};

}  // namespace quorvel::training

// PairIndex: finds the statistics record of a pair of symbol ids.
//
// Pairs are looked up for every symbol a merge touches, so this is one flat
// array of slots (key and record side by side, one cache line per probe) with
// linear probing. The key is the left id in the high half and the right id in
// the low half. Pairs are never removed: a pair whose count drops to zero
// keeps its record and may come back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.hpp"

namespace quorvel::training {

class PairIndex {
public:
    static constexpr uint32_t kAbsent = 0xffffffffU;

    PairIndex() : slots_(kInitialSlots), shift_(64 - kInitialBits) {}

    // The record index stored for (left, right), or kAbsent.
    uint32_t find(uint32_t left, uint32_t right) const {
        const uint64_t key = make_key(left, right);
        for (std::size_t slot = home(key);; slot = (slot + 1) & mask()) {
            if (slots_[slot].key == key) return slots_[slot].record;
            if (slots_[slot].key == kEmpty) return kAbsent;
        }
    }

    // Asks the processor to load the slot where the search for (left, right)
    // starts, ahead of a find(); it changes nothing.
    void prefetch(uint32_t left, uint32_t right) const { quorvel::prefetch(&slots_[home(make_key(left, right))]); }

    // Stores `record` for a pair that find() reported absent.
    void insert(uint32_t left, uint32_t right, uint32_t record) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        place(Slot{make_key(left, right), record});
        ++size_;
    }

private:
    static constexpr int kInitialBits = 16;
    static constexpr std::size_t kInitialSlots = std::size_t{1} << kInitialBits;
    // No pair has both ids at 2^32 - 1, so this key never names a real pair.
    static constexpr uint64_t kEmpty = ~uint64_t{0};

    struct Slot {
        uint64_t key = kEmpty;
        uint32_t record = 0;
    };

    static uint64_t make_key(uint32_t left, uint32_t right) { return (uint64_t{left} << 32) | right; }
    std::size_t mask() const { return slots_.size() - 1; }
    // Fibonacci hashing: the top bits of key * 2^64/phi spread nearby ids well.
    std::size_t home(uint64_t key) const { return (key * 0x9e3779b97f4a7c15ULL) >> shift_; }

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
};

}  // namespace quorvel::training

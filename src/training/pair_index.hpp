// PairIndex: finds a pair of symbol ids' statistics record, by open addressing.
//
// Pairs are looked up for every symbol a merge touches, so this is a flat
// table of 64-bit keys (left id in the high half, right id in the low half)
// with linear probing. Pairs are never removed: a pair whose count drops to
// zero keeps its record and may come back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::training {

class PairIndex {
public:
    static constexpr uint32_t kAbsent = 0xffffffffU;

    PairIndex() : keys_(kInitialSlots, kEmpty), values_(kInitialSlots, 0), shift_(64 - kInitialBits) {}

    // The record index stored for (left, right), or kAbsent.
    uint32_t find(uint32_t left, uint32_t right) const {
        const uint64_t key = make_key(left, right);
        for (std::size_t slot = home(key);; slot = (slot + 1) & mask()) {
            if (keys_[slot] == key) return values_[slot];
            if (keys_[slot] == kEmpty) return kAbsent;
        }
    }

    // Stores `record` for a pair that find() reported absent.
    void insert(uint32_t left, uint32_t right, uint32_t record) {
        if ((size_ + 1) * 2 > keys_.size()) grow();
        place(make_key(left, right), record);
        ++size_;
    }

private:
    static constexpr int kInitialBits = 16;
    static constexpr std::size_t kInitialSlots = std::size_t{1} << kInitialBits;
    // No pair has both ids at 2^32 - 1, so this key never names a real pair.
    static constexpr uint64_t kEmpty = ~uint64_t{0};

    static uint64_t make_key(uint32_t left, uint32_t right) {
        return (uint64_t{left} << 32) | right;
    }
    std::size_t mask() const { return keys_.size() - 1; }
    // Fibonacci hashing: the top bits of key * 2^64/phi spread consecutive ids well.
    std::size_t home(uint64_t key) const { return (key * 0x9e3779b97f4a7c15ULL) >> shift_; }

    void place(uint64_t key, uint32_t record) {
        std::size_t slot = home(key);
        while (keys_[slot] != kEmpty) slot = (slot + 1) & mask();
        keys_[slot] = key;
        values_[slot] = record;
    }

    void grow() {
        std::vector<uint64_t> old_keys(keys_.size() * 2, kEmpty);
        std::vector<uint32_t> old_values(values_.size() * 2, 0);
        old_keys.swap(keys_);
        old_values.swap(values_);
        --shift_;
        for (std::size_t i = 0; i < old_keys.size(); ++i) {
            if (old_keys[i] != kEmpty) place(old_keys[i], old_values[i]);
        }
    }

    std::vector<uint64_t> keys_;    // kEmpty, or the pair's key
    std::vector<uint32_t> values_;  // the record index of the key in the same slot
    int shift_;                     // 64 - log2(number of slots)
    std::size_t size_ = 0;          // pairs stored
};

}  // namespace quorvel::training

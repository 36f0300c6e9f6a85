// WordCounts: every distinct word of a corpus with how often it occurs.
//
// Counting is the hot loop of reading a corpus (one lookup per word), so the
// table is open addressing over one flat array of 32-byte slots, each holding
// everything a lookup needs: the hash, the length, the count, and the word's
// bytes themselves when it has at most 16 of them (most words), otherwise
// where its bytes lie in one shared arena. A lookup thus usually touches one
// cache line, and batches of words have their slots requested ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::training {

class WordCounts {
public:
    WordCounts();

    // Counts one occurrence of `word` (non-empty, any bytes).
    void add(std::string_view word);
    // Counts every word of `words`, in order; faster than one by one.
    void add(std::span<const std::string_view> words);

    // The distinct words, indexed 0 .. size()-1 in no particular order. Adding
    // words afterwards renumbers them.
    std::size_t size() const { return size_; }
    std::string_view word(std::size_t i) const { return bytes_of(slots_[dense()[i]]); }
    uint64_t count(std::size_t i) const { return slots_[dense()[i]].count; }

    // Frees everything; the table is empty afterwards.
    void clear();

private:
    static constexpr std::size_t kInline = 16;  // longest word kept inside its slot

    struct Slot {
        uint32_t hash_high = 0;  // upper half of the word's hash (a cheap filter)
        uint32_t length = 0;     // bytes of the word; 0 marks an empty slot
        uint64_t count = 0;      // occurrences so far
        union {
            char bytes[kInline] = {};  // a short word's bytes
            struct {
                uint64_t offset;  // a long word's bytes start here in arena_
                uint64_t hash;    // its full hash, to regrow without rehashing
            } spilled;
        };
    };

    std::string_view bytes_of(const Slot& slot) const {
        if (slot.length <= kInline) return {slot.bytes, slot.length};
        return {arena_.data() + slot.spilled.offset, slot.length};
    }
    void add_hashed(std::string_view word, uint64_t hash);
    void grow();
    const std::vector<uint32_t>& dense() const {
        if (dense_.size() != size_) build_dense();
        return dense_;
    }
    void build_dense() const;

    std::vector<Slot> slots_;      // open addressing, linear probing; power-of-two size
    std::size_t size_ = 0;         // distinct words
    std::vector<char> arena_;      // the bytes of the words too long to keep inline
    mutable std::vector<uint32_t> dense_;  // slot of word i, built on first indexed access
};

}  // namespace quorvel::training

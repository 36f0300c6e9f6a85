// WordCounts: every distinct word of a corpus with how often it occurs.
//
// Counting is the hot loop of reading a corpus (one insertion per word), so the
// table is open addressing over one flat slot array, and the words' bytes live
// back to back in a single arena instead of one heap string each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::training {

class WordCounts {
public:
    WordCounts();

    // Counts one occurrence of `word` (non-empty, any bytes).
    void add(std::string_view word);

    // Distinct words, indexed 0 .. size()-1 in order of first occurrence.
    std::size_t size() const { return entries_.size(); }
    std::string_view word(std::size_t i) const {
        return {arena_.data() + entries_[i].offset, entries_[i].length};
    }
    uint64_t count(std::size_t i) const { return entries_[i].count; }

    // Frees everything; the table is empty afterwards.
    void clear();

private:
    struct Entry {
        uint64_t offset;  // where the word's bytes start in arena_
        uint32_t length;  // number of bytes of the word
        uint64_t count;   // occurrences so far
    };

    void grow_slots();

    std::vector<char> arena_;      // every distinct word's bytes, back to back
    std::vector<Entry> entries_;   // one per distinct word, in order of first occurrence
    // Open-addressing slots: 0 is empty; otherwise the high 32 bits hold the
    // upper half of the word's hash (a cheap filter before comparing bytes)
    // and the low 32 bits its entry index plus one.
    std::vector<uint64_t> slots_;
    std::size_t slot_mask_ = 0;    // slots_.size() - 1; the size is a power of two
};

}  // namespace quorvel::training

// WordCounts: every distinct word of a corpus with how often it occurs.
//
// Counting is the hot loop of reading a corpus (one lookup per word), so the
// table is open addressing over one flat array of 32-byte slots, each holding
// everything a lookup needs: the hash, the length, the count, and the word's
// bytes themselves when it has at most 16 of them (most words), otherwise
// where its bytes lie in one shared arena. A lookup thus usually touches one
// cache line, and batches of short words have their slots requested ahead.
// The hash is keyed per process (KeyedHash), so no corpus can be written to
// pile its words onto one probe run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/keyed_hash.hpp"

namespace quorvel::training {

// A word of 1 to 16 bytes as two little-endian 64-bit numbers, zero beyond
// its length, so that comparing and hashing it takes a few instructions.
struct ShortWord {
    static constexpr std::size_t kMaxLength = 16;
    uint64_t low;     // bytes 0-7
    uint64_t high;    // bytes 8-15
    uint32_t length;  // 1 to 16

    static ShortWord from(std::string_view word);  // word.size() <= kMaxLength
};

class WordCounts {
public:
    // `expected_words` (a guess at the number of distinct words) sizes the
    // table up front, so that it seldom has to grow.
    explicit WordCounts(std::size_t expected_words = 0);

    // Count one occurrence of each word, in order; faster than one by one.
    void add(std::span<const ShortWord> words);
    void add(std::span<const std::string_view> words);
    // Adds `count` occurrences of `word` (non-empty, any bytes) at once: how
    // tables counted apart (threads, shards, count files) are merged. A sum
    // beyond 64 bits throws std::overflow_error (counts_beyond_64_bits); the
    // table is then to be thrown away.
    void add(std::string_view word, uint64_t count);

    // Number of distinct words.
    std::size_t size() const { return size_; }

    // Calls visit(word, count) for each distinct word, in no particular order
    // (but the same order every time for the same words).
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (const Slot& slot : slots_) {
            if (slot.length != 0) visit(bytes_of(slot), slot.count);
        }
    }

    // for_each over part `part` of `parts` (below it) of the table: the parts
    // together visit every word once, and part by part in for_each's order.
    template <typename Visit>
    void for_each_in_part(std::size_t part, std::size_t parts, Visit&& visit) const {
        const std::size_t end = slots_.size() * (part + 1) / parts;
        for (std::size_t i = slots_.size() * part / parts; i < end; ++i) {
            if (slots_[i].length != 0) visit(bytes_of(slots_[i]), slots_[i].count);
        }
    }

    // Frees everything; the table is empty afterwards.
    void clear();

private:
    struct Slot {
        uint32_t hash_high = 0;  // upper half of the word's hash (a cheap filter)
        uint32_t length = 0;     // bytes of the word; 0 marks an empty slot
        uint64_t count = 0;      // occurrences so far
        // A short word's bytes, as ShortWord's low and high; for a long word
        // its offset in arena_ and its full hash (to regrow without rehashing).
        uint64_t data[2] = {0, 0};
    };

    std::string_view bytes_of(const Slot& slot) const {
        if (slot.length <= ShortWord::kMaxLength) {
            return {reinterpret_cast<const char*>(slot.data), slot.length};
        }
        return {arena_.data() + slot.data[0], slot.length};
    }
    uint64_t hash_short(const ShortWord& word) const { return hash_.words(word.low, word.high, word.length); }
    template <typename Matches>
    Slot& probe(uint64_t hash, Matches&& matches);
    template <typename Word, typename Hash, typename Add>
    void add_in_batches(std::span<const Word> words, Hash&& hash_of, Add&& add);
    // Add `count` occurrences of a word whose hash is known.
    void add_short(const ShortWord& word, uint64_t hash, uint64_t count);
    void add_long(std::string_view word, uint64_t hash, uint64_t count);
    void took_new_slot();
    void grow();

    std::vector<Slot> slots_;      // open addressing, linear probing; power-of-two size
    std::size_t size_ = 0;         // distinct words
    std::vector<char> arena_;      // the bytes of the words too long to keep inline
    KeyedHash hash_;               // keyed when the table is made; short words hash as their bytes do
};

}  // namespace quorvel::training

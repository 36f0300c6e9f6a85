// The corpus word table: open addressing with linear probing, short words inline.
#include "training/word_counts.hpp"

#include "common/bytes.hpp"
#include "common/fixed_texts.hpp"
#include "common/keyed_hash.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace quorvel::training {

namespace {

// A power of two, as every table size must be, so that the hash can be masked into a slot index.
constexpr std::size_t kInitialSlots = 1 << 10;
constexpr std::size_t kBatch = 32;  // words whose slots are requested together

// Kept out of line and never returning, so the overflow path adds no code to the inlined counting
// loops.
[[noreturn]] __attribute__((noinline)) void refuse_sum(std::string_view word) {
    throw std::overflow_error(counts_beyond_64_bits(word));
}

}  // namespace

ShortWord ShortWord::from(std::string_view word) {
    // For a 12-byte word, low holds bytes 0-7 and high holds bytes 8-11 followed by four zero
    // bytes; words of up to 8 bytes have high 0.
    const uint64_t high = word.size() > 8 ? load_padded(word.substr(8)) : 0;
    return ShortWord{load_padded(word), high, static_cast<uint32_t>(word.size())};
}

// The table gets twice the expected words, rounded up to a power of two, and at least 1024 slots.
// For example, 3000 expected words give 8192 slots, which grow only at the 4097th distinct word; 0
// expected words give 1024 slots.
WordCounts::WordCounts(std::size_t expected_words)
    : slots_(std::max<std::size_t>(kInitialSlots, std::bit_ceil(expected_words * 2))) {}

// Hashes `words` a batch at a time and asks for their first slots together,
// so that the memory loads overlap; then adds them one by one.
template <typename Word, typename Hash, typename Add>
void WordCounts::add_in_batches(std::span<const Word> words, Hash&& hash_of, Add&& add) {
    uint64_t hashes[kBatch];
    while (!words.empty()) {
        const std::size_t n = std::min(words.size(), kBatch);
        for (std::size_t i = 0; i < n; ++i) {
            hashes[i] = hash_of(words[i]);
            // Only a hint: the hashes themselves are kept, and probe masks them with the size the
            // table has at that moment, so a grow during the adds that follow changes nothing.
            prefetch(&slots_[hashes[i] & (slots_.size() - 1)]);
        }
        for (std::size_t i = 0; i < n; ++i) add(words[i], hashes[i]);
        words = words.subspan(n);
    }
}

void WordCounts::add(std::span<const ShortWord> words) {
    add_in_batches(
        words, [&](const ShortWord& word) { return hash_short(word); },
        [&](const ShortWord& word, uint64_t hash) { add_short(word, hash, 1); });
}

void WordCounts::add(std::span<const std::string_view> words) {
    add_in_batches(
        words, [&](std::string_view word) { return hash_.bytes(word.data(), word.size()); },
        [&](std::string_view word, uint64_t hash) {
            // A short word hashes the same either way, so its hash is reused.
            if (word.size() <= ShortWord::kMaxLength) {
                add_short(ShortWord::from(word), hash, 1);
            } else {
                add_long(word, hash, 1);
            }
        });
}

void WordCounts::add(std::string_view word, uint64_t count) {
    // No slot is ever made with count 0, so for_each never reports a word that did not occur.
    if (count == 0) return;
    if (word.size() <= ShortWord::kMaxLength) {
        const ShortWord short_word = ShortWord::from(word);
        add_short(short_word, hash_short(short_word), count);
    } else {
        add_long(word, hash_.bytes(word.data(), word.size()), count);
    }
}

// The slot of the word `matches` recognises, or the empty slot where it goes.
template <typename Matches>
WordCounts::Slot& WordCounts::probe(uint64_t hash, Matches&& matches) {
    const std::size_t mask = slots_.size() - 1;
    // The load is kept at or below one half, so an empty slot always exists and this loop always
    // ends.
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (slot.length == 0 || matches(slot)) return slot;
    }
}

void WordCounts::add_short(const ShortWord& word, uint64_t hash, uint64_t count) {
    Slot& slot = probe(hash, [&](const Slot& other) {
        // An exact comparison of length and both halves; zero padding past the length makes equal
        // words compare equal, so the hash_high filter is not needed here.
        return other.length == word.length && other.data[0] == word.low && other.data[1] == word.high;
    });
    if (slot.length != 0) {
        // On overflow, the wrapped sum has already been stored in the slot, which is why the table
        // must then be thrown away.
        if (__builtin_add_overflow(slot.count, count, &slot.count)) [[unlikely]] refuse_sum(bytes_of(slot));
        return;
    }
    slot.hash_high = static_cast<uint32_t>(hash >> 32);
    slot.length = word.length;
    slot.count = count;
    slot.data[0] = word.low;
    slot.data[1] = word.high;
    took_new_slot();
}

void WordCounts::add_long(std::string_view word, uint64_t hash, uint64_t count) {
    // A slot keeps the length in 32 bits.
    if (word.size() > 0xffffffffULL) throw std::length_error("corpus word too long");
    const auto length = static_cast<uint32_t>(word.size());
    const auto high = static_cast<uint32_t>(hash >> 32);
    Slot& slot = probe(hash, [&](const Slot& other) {
        // The cheap hash_high and length tests come first, so most mismatches never reach the
        // memcmp into the arena.
        return other.hash_high == high && other.length == length &&
               std::memcmp(arena_.data() + other.data[0], word.data(), length) == 0;
    });
    if (slot.length != 0) {
        if (__builtin_add_overflow(slot.count, count, &slot.count)) [[unlikely]] refuse_sum(word);
        return;
    }
    slot.hash_high = high;
    slot.length = length;
    slot.count = count;
    // An offset rather than a pointer, because inserting into the arena can move its buffer;
    // bytes_of adds the offset to the current data pointer.
    slot.data[0] = arena_.size();
    slot.data[1] = hash;
    arena_.insert(arena_.end(), word.begin(), word.end());
    took_new_slot();
}

void WordCounts::took_new_slot() {
    ++size_;
    // Keep the load at or below one half so probe runs stay short.
    if (size_ * 2 > slots_.size()) grow();
}

void WordCounts::grow() {
    // `old` is made at twice the size and then swapped, so slots_ becomes the larger empty array
    // and `old` holds the entries to reinsert.
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.length == 0) continue;
        // Short words are hashed again from their inline bytes, giving the hash they were added
        // with; long words reuse the full hash stored at insertion.
        const uint64_t hash = slot.length <= ShortWord::kMaxLength
                                  ? hash_short(ShortWord{slot.data[0], slot.data[1], slot.length})
                                  : slot.data[1];
        std::size_t at = hash & mask;
        while (slots_[at].length != 0) at = (at + 1) & mask;
        slots_[at] = slot;
    }
}

void WordCounts::clear() {
    // Swapping with fresh vectors releases their memory, where clear() on a vector would keep its
    // capacity. The table is left at 1024 slots, ready for use, and keeps its hash key.
    std::vector<Slot>(kInitialSlots).swap(slots_);
    std::vector<char>().swap(arena_);
    size_ = 0;
}

}  // namespace quorvel::training

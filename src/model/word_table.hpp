// WordTable: exact lookup of a whole word among the vocabulary's entries.
//
// WORD encoding looks up every word of a text. The token index (a node-based
// std::unordered_map) costs a division for the bucket and a chain of pointers
// to reach the key; that lookup alone took longer than building the Python int
// for the id. This flat open-addressing table reaches a key in one probe in
// the common case: a slot holds the key's first eight bytes (all of them for
// keys of up to eight bytes, which are most words) and its length, so short
// words are compared without touching any other memory; longer keys compare
// their remaining bytes with a copy kept in a pool of the long keys.
//
// The table is derived from the token index and rebuilt with it, so a repeated
// vocabulary entry resolves, as there, to its last position.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "model/token_index.hpp"

namespace quorvel {

class WordTable {
public:
    // A table that holds nothing.
    WordTable() noexcept = default;

    // Holds every non-empty key of `index` with its id.
    explicit WordTable(const TokenIndex& index);

    // Where the search for a word starts. Computing it also asks the processor
    // to fetch that slot, so a caller with many words can compute the probes
    // of several before resolving any and wait for their slots only once.
    struct Probe {
        uint64_t head = 0;      // head_of the word
        std::size_t slot = 0;   // the first slot to look at
    };

    // `readable_end`: the bytes from the word up to there may be read (the end
    // of the text the word lies in), which lets most words load their first
    // eight bytes at once instead of branching on their length.
    Probe probe(std::string_view word, const char* readable_end) const noexcept {
        if (slots_.empty() || word.empty()) return Probe{};
        const uint64_t head = head_of(word.data(), word.size(), readable_end);
        const std::size_t slot = hash(head, word.data(), word.size()) >> shift_;
        prefetch(&slots_[slot]);
        return Probe{head, slot};
    }

    // The id of `word`, or -1 when the table does not hold it; `probe` is probe(word).
    int32_t find(std::string_view word, const Probe& probe) const noexcept {
        if (slots_.empty() || word.empty()) return -1;
        const std::size_t length = word.size();
        for (std::size_t i = probe.slot;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.id < 0) return -1;
            if (slot.head == probe.head && slot.length == length &&
                (length <= 8 || same_after_head(pool_.data() + long_keys_[i], word.data(), length))) {
                return slot.id;
            }
        }
    }

    int32_t find(std::string_view word) const noexcept {
        return find(word, probe(word, word.data() + word.size()));
    }

private:
    struct Slot {
        uint64_t head = 0;    // head_of the key
        uint32_t length = 0;  // the key's length in bytes
        int32_t id = -1;      // the key's id; -1 marks an empty slot
    };

    static void prefetch(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
        __builtin_prefetch(address);
#else
        (void)address;
#endif
    }

    static uint64_t load64(const char* bytes) noexcept {
        uint64_t value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
    // The first eight bytes of a key (fewer for a shorter key, the rest zero),
    // as one integer: for a key of at most eight bytes it determines, with the
    // length, every byte. Loaded whole when eight bytes may be read there.
    static uint64_t head_of(const char* bytes, std::size_t length, const char* readable_end) noexcept {
        uint64_t head = 0;
        if constexpr (std::endian::native == std::endian::little) {
            if (readable_end - bytes >= 8) {
                // Without a branch on the length, whose outcome no predictor can guess.
                const uint64_t keep = length >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * length)) - 1;
                return load64(bytes) & keep;
            }
        }
        std::memcpy(&head, bytes, length < 8 ? length : 8);
        return head;
    }

    // Whether two byte strings of `length` (more than eight) bytes whose first
    // eight bytes are equal are equal: eight bytes at a time, the last eight
    // read whole even where they overlap the ones before.
    static bool same_after_head(const char* a, const char* b, std::size_t length) noexcept {
        for (std::size_t i = 8; i + 8 < length; i += 8) {
            if (load64(a + i) != load64(b + i)) return false;
        }
        return load64(a + length - 8) == load64(b + length - 8);
    }

    // Multiplicative hashing: the slot is taken from the product's high bits,
    // which depend on every bit of the input.
    static uint64_t hash(uint64_t head, const char* bytes, std::size_t length) noexcept {
        constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
        uint64_t h = (head ^ length) * kMultiplier;
        if (length > 8) {
            for (std::size_t i = 8; i + 8 < length; i += 8) h = (h ^ (h >> 29) ^ load64(bytes + i)) * kMultiplier;
            h = (h ^ (h >> 29) ^ load64(bytes + length - 8)) * kMultiplier;
        }
        return h;
    }

    std::vector<Slot> slots_;          // a power of two in size, at most about two thirds full
    std::vector<uint32_t> long_keys_;  // per slot holding a key of more than eight bytes: its offset in pool_
    std::string pool_;                 // the bytes of every key of more than eight bytes
    std::size_t mask_ = 0;             // slots_.size() - 1
    unsigned shift_ = 64;              // 64 - log2(slots_.size())
};

}  // namespace quorvel

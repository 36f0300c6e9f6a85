// TokenIndex: the hash map from a token's bytes to its id.
//
// Every vocabulary operation goes through it: WORD encoding looks up every
// word of a text, loading and training insert every entry. A node-based map
// costs an allocation per key, a division for the bucket and a chain of
// pointers to reach the key; this flat open-addressing table reaches a key in
// one probe in the common case. A slot holds the key's first eight bytes (all
// of them for keys of up to eight bytes, which are most words and most BPE
// entries) and its length, so short keys are compared without touching any
// other memory; longer keys keep their bytes in one pool and compare the rest
// there. The hash is keyed per process (KeyedHash): a vocabulary file or a
// text cannot be written so that its keys share one probe run.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/keyed_hash.hpp"

namespace quorvel {

class TokenIndex {
public:
    // An index that holds nothing.
    TokenIndex() noexcept = default;

    std::size_t size() const noexcept { return size_; }
    // Slots in the table: a probe stays valid while this stays the same.
    std::size_t capacity() const noexcept { return slots_.size(); }

    // Makes room for `keys` keys in all, so that adding them never regrows the table.
    void reserve(std::size_t keys);
    void swap(TokenIndex& other) noexcept;

    // The id the index holds for `token`; when it holds none, adds `token`
    // with `id` and returns `id`. One probe either way.
    int32_t find_or_insert(std::string_view token, int32_t id);
    // Adds `token` with `id`, or gives an existing key the new id.
    void insert_or_assign(std::string_view token, int32_t id);

    // Where the search for a token starts. Computing it also asks the processor
    // to fetch that slot, so a caller with many tokens can compute the probes
    // of several before resolving any and wait for their slots only once.
    struct Probe {
        uint64_t head = 0;     // head_of the token
        std::size_t slot = 0;  // the first slot to look at
    };

    // `readable_end`: the bytes from the token up to there may be read (the end
    // of the text the token lies in), which lets most tokens load their first
    // eight bytes at once instead of branching on their length.
    Probe probe(std::string_view token, const char* readable_end) const noexcept {
        if (slots_.empty()) return Probe{};
        const uint64_t head = head_of(token.data(), token.size(), readable_end);
        const std::size_t slot = hash(head, token.data(), token.size()) >> shift_;
        prefetch(&slots_[slot]);
        return Probe{head, slot};
    }

    // The id of `token`, or -1 when the index does not hold it; `probe` is probe(token).
    int32_t find(std::string_view token, const Probe& probe) const noexcept {
        if (slots_.empty()) return -1;
        return slots_[find_slot(token, probe)].id;
    }

    int32_t find(std::string_view token) const noexcept {
        return find(token, probe(token, token.data() + token.size()));
    }

    // find_or_insert with `probe` = probe(token), computed while the table
    // had its present capacity.
    int32_t find_or_insert(std::string_view token, int32_t id, const Probe& probe);

    // Calls visit(token, id) for every key, in no particular order (the same
    // order every time for the same keys added the same way). The views stay
    // valid until the index next changes.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].id >= 0) visit(key_at(i), slots_[i].id);
        }
    }

private:
    struct Slot {
        uint64_t head = 0;    // head_of the key
        uint32_t length = 0;  // the key's length in bytes
        int32_t id = -1;      // the key's id; -1 marks an empty slot
    };

    // The first eight bytes of a key (fewer for a shorter key, the rest zero),
    // as one integer holding them in memory order: for a key of at most eight
    // bytes it is, with the length, the key itself.
    static uint64_t head_of(const char* bytes, std::size_t length, const char* readable_end) noexcept {
        return load_padded(bytes, length, readable_end);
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

    // The slot is taken from the hash's high bits. A key of up to eight bytes
    // is hashed from its head alone, which equals its zero-padded bytes.
    uint64_t hash(uint64_t head, const char* bytes, std::size_t length) const noexcept {
        if (length <= 8) return hash_.words(head, 0, length);
        return hash_.bytes(bytes, length);
    }

    // The slot that holds `token`, or the empty slot where it would go.
    std::size_t find_slot(std::string_view token, const Probe& probe) const noexcept {
        const std::size_t length = token.size();
        for (std::size_t i = probe.slot;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.id < 0) return i;
            if (slot.head == probe.head && slot.length == length &&
                (length <= 8 || same_after_head(pool_.data() + long_keys_[i], token.data(), length))) {
                return i;
            }
        }
    }

    // The key of an occupied slot: its head's bytes for a short key, its pool bytes otherwise.
    std::string_view key_at(std::size_t i) const noexcept {
        const Slot& slot = slots_[i];
        if (slot.length <= 8) return {reinterpret_cast<const char*>(&slot.head), slot.length};
        return {pool_.data() + long_keys_[i], slot.length};
    }

    static constexpr std::size_t kNoSlot = ~std::size_t{0};
    // The slot for a new key; grows the table first when it would be too full.
    std::size_t slot_for_new_key(std::string_view token, Probe probe, std::size_t empty);
    void rehash(std::size_t capacity);

    std::vector<Slot> slots_;          // a power of two in size, at most two thirds full
    std::vector<uint64_t> long_keys_;  // per slot holding a key of more than eight bytes: its offset in pool_
    std::string pool_;                 // the bytes of every key of more than eight bytes
    std::size_t size_ = 0;             // keys held
    std::size_t mask_ = 0;             // slots_.size() - 1
    unsigned shift_ = 64;              // 64 - log2(slots_.size())
    KeyedHash hash_;                   // keyed when the index is made
};

}  // namespace quorvel

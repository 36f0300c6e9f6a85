// Adding keys to the TokenIndex and growing its table.
#include "model/token_index.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace quorvel {

namespace {

constexpr std::size_t kMinimumSlots = 16;

// The slots needed to hold `keys` keys with at most two thirds of them in use,
// which keeps probe sequences short.
std::size_t slots_for(std::size_t keys) {
    std::size_t capacity = kMinimumSlots;
    while (capacity * 2 < keys * 3) {
        if (capacity > std::numeric_limits<std::size_t>::max() / 4) throw std::length_error("token index too large");
        capacity *= 2;
    }
    return capacity;
}

}  // namespace

void TokenIndex::reserve(std::size_t keys) {
    const std::size_t capacity = slots_for(keys);
    if (capacity > slots_.size()) rehash(capacity);
}

void TokenIndex::swap(TokenIndex& other) noexcept {
    slots_.swap(other.slots_);
    long_keys_.swap(other.long_keys_);
    pool_.swap(other.pool_);
    std::swap(size_, other.size_);
    std::swap(mask_, other.mask_);
    std::swap(shift_, other.shift_);
    std::swap(hash_, other.hash_);
}

int32_t TokenIndex::find_or_insert(std::string_view token, int32_t id) {
    return find_or_insert(token, id, probe(token, token.data() + token.size()));
}

int32_t TokenIndex::find_or_insert(std::string_view token, int32_t id, const Probe& where) {
    const std::size_t i = slots_.empty() ? kNoSlot : find_slot(token, where);
    if (i != kNoSlot && slots_[i].id >= 0) return slots_[i].id;
    slots_[slot_for_new_key(token, where, i)].id = id;
    return id;
}

void TokenIndex::insert_or_assign(std::string_view token, int32_t id) {
    const Probe where = probe(token, token.data() + token.size());
    std::size_t i = slots_.empty() ? kNoSlot : find_slot(token, where);
    if (i == kNoSlot || slots_[i].id < 0) i = slot_for_new_key(token, where, i);
    slots_[i].id = id;
}

// Claims an empty slot for `token`, which the index does not hold: `empty`,
// where the search for it ended (kNoSlot when the table has no slots), unless
// the table must grow first. The caller sets its id. Growing happens before
// anything is written, so a failure to allocate leaves the index as it was.
std::size_t TokenIndex::slot_for_new_key(std::string_view token, Probe where, std::size_t empty) {
    if (token.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("token too long");
    const std::size_t wanted = slots_for(size_ + 1);
    if (wanted > slots_.size()) {
        rehash(wanted);
        where = probe(token, token.data() + token.size());
        empty = find_slot(token, where);
    }
    if (token.size() > 8) pool_.reserve(pool_.size() + token.size());  // may throw: nothing written yet
    const std::size_t i = empty;
    slots_[i].head = where.head;
    slots_[i].length = static_cast<uint32_t>(token.size());
    if (token.size() > 8) {
        long_keys_[i] = pool_.size();
        pool_.append(token);
    }
    ++size_;
    return i;
}

void TokenIndex::rehash(std::size_t capacity) {
    std::vector<Slot> slots(capacity);
    std::vector<uint64_t> long_keys(capacity, 0);
    const std::size_t mask = capacity - 1;
    const auto shift = static_cast<unsigned>(64 - std::countr_zero(capacity));
    for (std::size_t old = 0; old < slots_.size(); ++old) {
        const Slot& slot = slots_[old];
        if (slot.id < 0) continue;
        const std::string_view key = key_at(old);
        std::size_t i = hash(slot.head, key.data(), key.size()) >> shift;
        while (slots[i].id >= 0) i = (i + 1) & mask;  // keys are distinct: no match to find
        slots[i] = slot;
        if (slot.length > 8) long_keys[i] = long_keys_[old];
    }
    slots_ = std::move(slots);
    long_keys_ = std::move(long_keys);
    mask_ = mask;
    shift_ = shift;
}

}  // namespace quorvel

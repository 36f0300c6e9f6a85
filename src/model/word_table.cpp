// Building the WordTable.
#include "model/word_table.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace quorvel {

WordTable::WordTable(const TokenIndex& index) {
    // Room for every key with at most two thirds of the slots in use, so a
    // probe sequence stays short; at least 16 slots.
    std::size_t capacity = 16;
    unsigned bits = 4;
    while (capacity * 2 < index.size() * 3) {
        capacity *= 2;
        ++bits;
    }
    std::vector<Slot> slots(capacity);
    std::vector<uint32_t> long_keys(capacity, 0);
    std::string pool;
    const std::size_t mask = capacity - 1;
    const unsigned shift = 64 - bits;

    for (const auto& [key, id] : index) {
        if (key.empty()) continue;  // a word is never empty
        if (key.size() > std::numeric_limits<uint32_t>::max() ||
            pool.size() + key.size() > std::numeric_limits<uint32_t>::max()) {
            throw std::length_error("vocabulary too large for the word table");
        }
        const uint64_t head = head_of(key.data(), key.size(), key.data() + key.size());
        std::size_t i = hash(head, key.data(), key.size()) >> shift;
        while (slots[i].id >= 0) i = (i + 1) & mask;  // keys are distinct: no match to find
        slots[i] = Slot{head, static_cast<uint32_t>(key.size()), id};
        if (key.size() > 8) {
            long_keys[i] = static_cast<uint32_t>(pool.size());
            pool += key;
        }
    }

    slots_ = std::move(slots);
    long_keys_ = std::move(long_keys);
    pool_ = std::move(pool);
    mask_ = mask;
    shift_ = shift;
}

}  // namespace quorvel

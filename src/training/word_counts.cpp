// The corpus word table: open addressing with linear probing, bytes in an arena.
#include "training/word_counts.hpp"

#include <cstring>
#include <stdexcept>

namespace quorvel::training {

namespace {

constexpr std::size_t kInitialSlots = 1 << 16;

uint64_t mix(uint64_t h) {
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
}

// A fast 64-bit hash of a short byte string, eight bytes at a time. Only this
// table sees it, so it needs to be quick and well spread, not stable or secret.
uint64_t hash_bytes(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xff51afd7ed558ccdULL);
    while (n >= 8) {
        uint64_t chunk;
        std::memcpy(&chunk, p, 8);
        h = mix(h ^ chunk) + 0x9e3779b97f4a7c15ULL;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        uint64_t chunk = 0;
        std::memcpy(&chunk, p, n);
        h = mix(h ^ chunk);
    }
    return mix(h);
}

}  // namespace

WordCounts::WordCounts() : slots_(kInitialSlots, 0), slot_mask_(kInitialSlots - 1) {}

void WordCounts::add(std::string_view word) {
    const uint64_t hash = hash_bytes(word);
    const uint64_t tag = hash >> 32;
    std::size_t slot = hash & slot_mask_;
    while (uint64_t held = slots_[slot]) {
        if ((held >> 32) == tag) {
            Entry& entry = entries_[(held & 0xffffffffULL) - 1];
            if (entry.length == word.size() &&
                std::memcmp(arena_.data() + entry.offset, word.data(), word.size()) == 0) {
                ++entry.count;
                return;
            }
        }
        slot = (slot + 1) & slot_mask_;
    }
    if (entries_.size() >= 0xffffffffULL - 1 || word.size() > 0xffffffffULL) {
        throw std::length_error("too many distinct words in the corpus");
    }
    entries_.push_back(Entry{arena_.size(), static_cast<uint32_t>(word.size()), 1});
    arena_.insert(arena_.end(), word.begin(), word.end());
    slots_[slot] = (tag << 32) | entries_.size();
    // Keep the load at or below one half so probe runs stay short.
    if (entries_.size() * 2 > slots_.size()) grow_slots();
}

void WordCounts::grow_slots() {
    std::vector<uint64_t> bigger(slots_.size() * 2, 0);
    const std::size_t mask = bigger.size() - 1;
    for (uint64_t held : slots_) {
        if (held == 0) continue;
        const Entry& entry = entries_[(held & 0xffffffffULL) - 1];
        std::size_t slot = hash_bytes({arena_.data() + entry.offset, entry.length}) & mask;
        while (bigger[slot] != 0) slot = (slot + 1) & mask;
        bigger[slot] = held;
    }
    slots_.swap(bigger);
    slot_mask_ = mask;
}

void WordCounts::clear() {
    std::vector<char>().swap(arena_);
    std::vector<Entry>().swap(entries_);
    std::vector<uint64_t>(kInitialSlots, 0).swap(slots_);
    slot_mask_ = kInitialSlots - 1;
}

}  // namespace quorvel::training

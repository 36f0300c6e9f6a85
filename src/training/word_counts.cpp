// The corpus word table: open addressing with linear probing, short words inline.
#include "training/word_counts.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvel::training {

namespace {

constexpr std::size_t kInitialSlots = 1 << 16;
constexpr std::size_t kBatch = 32;  // words whose slots are requested together

uint64_t load8(const char* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

// The first `n` (< 8) bytes of p, without reading past them.
uint64_t load_tail(const char* p, std::size_t n) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return value;
}

// A fast 64-bit hash of a short byte string, eight bytes at a time. Only this
// table sees it, so it needs to be quick and well spread, not stable or secret.
uint64_t hash_bytes(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    uint64_t h = 0x9e3779b97f4a7c15ULL * (n + 1);
    for (; n >= 8; p += 8, n -= 8) {
        h = (h ^ load8(p)) * 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 31;
    }
    if (n > 0) h = (h ^ load_tail(p, n)) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 29;
    return h;
}

void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

}  // namespace

WordCounts::WordCounts() : slots_(kInitialSlots) {}

void WordCounts::add(std::string_view word) { add_hashed(word, hash_bytes(word)); }

void WordCounts::add(std::span<const std::string_view> words) {
    uint64_t hashes[kBatch];
    while (!words.empty()) {
        const std::size_t n = std::min(words.size(), kBatch);
        for (std::size_t i = 0; i < n; ++i) {
            hashes[i] = hash_bytes(words[i]);
            prefetch(&slots_[hashes[i] & (slots_.size() - 1)]);
        }
        for (std::size_t i = 0; i < n; ++i) add_hashed(words[i], hashes[i]);
        words = words.subspan(n);
    }
}

void WordCounts::add_hashed(std::string_view word, uint64_t hash) {
    if (word.size() > 0xffffffffULL) throw std::length_error("corpus word too long");
    const auto length = static_cast<uint32_t>(word.size());
    const auto high = static_cast<uint32_t>(hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    for (;; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (slot.length == 0) break;
        if (slot.hash_high == high && slot.length == length &&
            std::memcmp(bytes_of(slot).data(), word.data(), length) == 0) {
            ++slot.count;
            return;
        }
    }
    Slot& slot = slots_[at];
    slot.hash_high = high;
    slot.length = length;
    slot.count = 1;
    if (length <= kInline) {
        std::memcpy(slot.bytes, word.data(), length);
    } else {
        slot.spilled.offset = arena_.size();
        slot.spilled.hash = hash;
        arena_.insert(arena_.end(), word.begin(), word.end());
    }
    ++size_;
    dense_.clear();
    // Keep the load at or below one half so probe runs stay short.
    if (size_ * 2 > slots_.size()) grow();
}

void WordCounts::grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.length == 0) continue;
        const uint64_t hash = slot.length <= kInline ? hash_bytes(bytes_of(slot)) : slot.spilled.hash;
        std::size_t at = hash & mask;
        while (slots_[at].length != 0) at = (at + 1) & mask;
        slots_[at] = slot;
    }
}

void WordCounts::build_dense() const {
    dense_.clear();
    dense_.reserve(size_);
    for (std::size_t at = 0; at < slots_.size(); ++at) {
        if (slots_[at].length != 0) dense_.push_back(static_cast<uint32_t>(at));
    }
}

void WordCounts::clear() {
    std::vector<Slot>(kInitialSlots).swap(slots_);
    std::vector<char>().swap(arena_);
    std::vector<uint32_t>().swap(dense_);
    size_ = 0;
}

}  // namespace quorvel::training

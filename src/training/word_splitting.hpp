// The separator bytes that cut corpus lines into words, and a fast scan for them.
//
// A word is a maximal run of bytes other than these six: space, tab, line feed,
// vertical tab, form feed and carriage return. The set is fixed and ignores the
// process's locale, so a corpus counts the same everywhere.
// (Training keeps its own copy for now; it is the same rule, with the same
// for_each_word, that WORD encoding uses.)
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvel::training {

inline constexpr std::array<bool, 256> kSeparatorBytes = [] {
    std::array<bool, 256> table{};
    for (unsigned char byte : {0x20, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}) table[byte] = true;
    return table;
}();

inline bool is_word_separator(unsigned char byte) { return kSeparatorBytes[byte]; }

// Eight bytes at a time (on little-endian machines, where the first byte sits
// in the lowest bits; elsewhere the scans go byte by byte).
inline constexpr bool kScanByWords = std::endian::native == std::endian::little;

namespace detail {
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;
}  // namespace detail

// For eight bytes at once: the high bit of each byte of the result is set
// exactly where the byte is a separator. Each test works within its byte
// (no carry or borrow crosses into the next), so the answer is exact.
inline uint64_t separator_bits(uint64_t bytes) {
    using detail::kHighBits;
    using detail::kOnes;
    const uint64_t low7 = bytes & ~kHighBits;
    // 0x20: a byte of bytes ^ 0x20..20 is zero.
    const uint64_t spaced = bytes ^ (kOnes * 0x20);
    const uint64_t is_space = ~(((spaced & ~kHighBits) + ~kHighBits) | spaced) & kHighBits;
    // 0x09 to 0x0D: below 0x80, above 0x08 and below 0x0E.
    const uint64_t in_range = (kOnes * (127 + 0x0E) - low7) & ~bytes & (low7 + kOnes * (127 - 0x08)) & kHighBits;
    return is_space | in_range;
}

// Eight bytes from p (any alignment), the first in memory order first.
inline uint64_t load8(const unsigned char* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

namespace detail {

// Bit i set where p[i] is a separator, for the 64 bytes at p.
inline uint64_t separator_mask64(const unsigned char* p) {
    uint64_t mask = 0;
    for (int group = 0; group < 8; ++group) {
        // Gathers the eight high bits into one byte: bit j of the top byte of
        // the product is byte j's flag, and no partial products overlap.
        const uint64_t flags = separator_bits(load8(p + 8 * group)) >> 7;
        mask |= ((flags * 0x0102040810204080ULL) >> 56) << (8 * group);
    }
    return mask;
}

}  // namespace detail

// Calls visit(word) for each word of `text`, left to right, the last one
// included even when it reaches the end of `text`. The words are views into
// `text`. Works on 64-byte blocks: one separator bitmap per block, then two
// bit scans per word, so the cost hardly depends on how long the words are.
template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    const unsigned char* open = nullptr;  // start of a word that reached the previous block's end
    const unsigned char* block = begin;
    const auto emit = [&](const unsigned char* word, const unsigned char* stop) {
        visit(std::string_view(reinterpret_cast<const char*>(word), static_cast<std::size_t>(stop - word)));
    };
    if constexpr (kScanByWords) {
        for (; end - block >= 64; block += 64) {
            const uint64_t separators = detail::separator_mask64(block);
            int from = 0;  // first bit not yet looked at
            if (open != nullptr) {
                if (separators == 0) continue;  // the open word goes on
                from = std::countr_zero(separators);
                emit(open, block + from);
                open = nullptr;
            }
            for (;;) {
                const uint64_t starts = ~separators & (~uint64_t{0} << from);
                if (starts == 0) break;
                const int start = std::countr_zero(starts);
                const uint64_t stops = separators & (~uint64_t{0} << start);
                if (stops == 0) {
                    open = block + start;
                    break;
                }
                from = std::countr_zero(stops);  // a separator: no word starts there
                emit(block + start, block + from);
            }
        }
    }
    // The last bytes (or all of them, byte by byte, on other machines).
    for (const unsigned char* p = block; p < end; ++p) {
        if (is_word_separator(*p)) {
            if (open != nullptr) emit(open, p);
            open = nullptr;
        } else if (open == nullptr) {
            open = p;
        }
    }
    if (open != nullptr) emit(open, end);
}

}  // namespace quorvel::training

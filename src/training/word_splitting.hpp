// The separator bytes that cut corpus lines into words, and fast scans for them.
//
// A word is a maximal run of bytes other than these six: space, tab, line feed,
// vertical tab, form feed and carriage return. The set is fixed and ignores the
// process's locale, so a corpus counts the same everywhere.
// (Training keeps its own copy for now; it is the same rule WORD encoding uses.)
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quorvel::training {

inline constexpr std::array<bool, 256> kSeparatorBytes = [] {
    std::array<bool, 256> table{};
    for (unsigned char byte : {0x20, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}) table[byte] = true;
    return table;
}();

inline bool is_word_separator(unsigned char byte) { return kSeparatorBytes[byte]; }

namespace detail {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// For eight bytes at once: the high bit of each byte of the result is set
// exactly where the byte is a separator. Each test works within its byte
// (no carry or borrow crosses into the next), so the answer is exact.
inline uint64_t separator_bits(uint64_t bytes) {
    const uint64_t low7 = bytes & ~kHighBits;
    // 0x20: a byte of bytes ^ 0x20..20 is zero.
    const uint64_t spaced = bytes ^ (kOnes * 0x20);
    const uint64_t is_space = ~(((spaced & ~kHighBits) + ~kHighBits) | spaced) & kHighBits;
    // 0x09 to 0x0D: below 0x80, above 0x08 and below 0x0E.
    const uint64_t in_range = (kOnes * (127 + 0x0E) - low7) & ~bytes & (low7 + kOnes * (127 - 0x08)) & kHighBits;
    return is_space | in_range;
}

inline uint64_t load8(const unsigned char* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

// The eight-byte scans read the first byte in the lowest bits.
inline constexpr bool kScanByWords = std::endian::native == std::endian::little;

}  // namespace detail

// The first separator in [p, end), or end.
inline const unsigned char* find_separator(const unsigned char* p, const unsigned char* end) {
    if constexpr (detail::kScanByWords) {
        while (end - p >= 8) {
            if (const uint64_t found = detail::separator_bits(detail::load8(p))) {
                return p + std::countr_zero(found) / 8;
            }
            p += 8;
        }
    }
    while (p < end && !is_word_separator(*p)) ++p;
    return p;
}

// The first byte in [p, end) that is not a separator, or end.
inline const unsigned char* find_word_byte(const unsigned char* p, const unsigned char* end) {
    if constexpr (detail::kScanByWords) {
        while (end - p >= 8) {
            if (const uint64_t found = ~detail::separator_bits(detail::load8(p)) & detail::kHighBits) {
                return p + std::countr_zero(found) / 8;
            }
            p += 8;
        }
    }
    while (p < end && is_word_separator(*p)) ++p;
    return p;
}

}  // namespace quorvel::training

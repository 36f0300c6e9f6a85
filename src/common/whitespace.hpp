// Whitespace word splitting, shared by WORD encoding and by training.
//
// A word is a maximal run of bytes other than the six separators 0x20 (space),
// 0x09 (tab), 0x0A (line feed), 0x0B (vertical tab), 0x0C (form feed) and
// 0x0D (carriage return). The set is fixed: it never follows the process's
// locale, and every other byte (0x00, other control bytes, every byte from
// 0x80 up, so also a no-break space) belongs to a word.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"

namespace quorvel {

inline constexpr bool is_separator(unsigned char byte) noexcept {
    // 0x09 .. 0x0D are contiguous: one unsigned range test covers all five.
    return byte == 0x20 || static_cast<unsigned char>(byte - 0x09) <= 0x0D - 0x09;
}

namespace whitespace_detail {

// Scanning byte by byte costs a mispredicted branch or two per word. Instead
// the text is taken in blocks of 64 bytes: one 64-bit mask marks the block's
// separators (found eight bytes at a time with bit operations), and the
// words' starts and ends are read off that mask with counts of trailing zeros.
inline constexpr std::size_t kBlock = 64;
inline constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
inline constexpr uint64_t kEach = 0x0101010101010101ull;

// High bit of each byte set exactly where that byte of `value` is zero.
constexpr uint64_t zero_bytes(uint64_t value) noexcept {
    return ~(((value & kLow7) + kLow7) | value | kLow7);
}

// High bit of each byte set exactly where that byte is a separator: 0x20,
// 0x09, 0x0A or 0x0B (equal to 0x0A but for the lowest bit), 0x0C or 0x0D.
constexpr uint64_t separator_bytes(uint64_t chunk) noexcept {
    const uint64_t even = chunk & ~kEach;
    return zero_bytes(chunk ^ (0x20 * kEach)) | zero_bytes(chunk ^ (0x09 * kEach)) |
           zero_bytes(even ^ (0x0A * kEach)) | zero_bytes(even ^ (0x0C * kEach));
}

// Bit i set where byte i of the block is a separator; bytes past `length`
// (a last, short block) count as separators, so a word ends at the text's end.
inline uint64_t separator_mask(const char* block, std::size_t length) noexcept {
    if (length == kBlock && std::endian::native == std::endian::little) {
        uint64_t mask = 0;
        for (std::size_t offset = 0; offset < kBlock; offset += 8) {
            const uint64_t chunk = load64(block + offset);
            // Gathers the eight high bits into the top byte, byte 0 lowest.
            const uint64_t gathered = ((separator_bytes(chunk) >> 7) * 0x0102040810204080ull) >> 56;
            mask |= gathered << offset;
        }
        return mask;
    }
    uint64_t mask = length < kBlock ? ~uint64_t{0} << length : 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (is_separator(static_cast<unsigned char>(block[i]))) mask |= uint64_t{1} << i;
    }
    return mask;
}

}  // namespace whitespace_detail

// Calls visit(word) for each word of `text`, left to right. The words are
// views into `text`: nothing is copied, and no word is ever empty.
template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
    using namespace whitespace_detail;
    const char* const bytes = text.data();
    const std::size_t size = text.size();
    std::size_t word_begin = 0;
    bool in_word = false;  // a word runs on from the previous block
    for (std::size_t block = 0; block < size; block += kBlock) {
        const std::size_t length = size - block < kBlock ? size - block : kBlock;
        const uint64_t separators = separator_mask(bytes + block, length);
        const uint64_t word_bytes = ~separators;
        const uint64_t after_word = word_bytes << 1 | (in_word ? 1 : 0);  // bit i: byte i-1 is a word byte
        uint64_t starts = word_bytes & ~after_word;
        uint64_t ends = separators & after_word;
        // Starts and ends alternate, so taking them in turn pairs them up.
        for (;;) {
            if (!in_word) {
                if (starts == 0) break;
                word_begin = block + static_cast<std::size_t>(std::countr_zero(starts));
                starts &= starts - 1;
                in_word = true;
            }
            if (ends == 0) break;
            const std::size_t word_end = block + static_cast<std::size_t>(std::countr_zero(ends));
            ends &= ends - 1;
            in_word = false;
            visit(std::string_view(bytes + word_begin, word_end - word_begin));
        }
    }
    if (in_word) visit(std::string_view(bytes + word_begin, size - word_begin));
}

}  // namespace quorvel

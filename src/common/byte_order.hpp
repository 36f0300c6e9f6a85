// Byte order: byte strings ordered by their first differing byte, taken as an
// unsigned value, a string before its extensions. Training ranks words and
// breaks ties between pairs this way, the same on every platform; the prefix
// index sorts the vocabulary this way to lay out its trie.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"

namespace quorvel {

// The first eight bytes as a big-endian number, zero padded. Comparing two
// prefixes gives the byte order of the strings whenever the prefixes differ
// (a zero-padded string sorts before its extensions and otherwise by its
// first differing byte); only equal prefixes need the bytes themselves.
inline uint64_t byte_order_prefix(std::string_view bytes) {
    const uint64_t in_memory_order = load_padded(bytes);
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap64(in_memory_order);  // the first byte becomes the most significant
    }
    return in_memory_order;
}

// std::string_view compares through char_traits<char>, which compares bytes as
// unsigned char: exactly the byte order, whatever the signedness of char.
inline bool byte_order_less(std::string_view a, std::string_view b) { return a < b; }

// A byte string as it is sorted in byte order: its prefix, which settles
// almost every comparison without touching the bytes, and the bytes (a view:
// whoever makes the key keeps them alive and in place).
struct ByteOrderKey {
    uint64_t prefix = 0;     // byte_order_prefix(bytes)
    std::string_view bytes;  // the whole string

    ByteOrderKey() = default;
    explicit ByteOrderKey(std::string_view of) : prefix(byte_order_prefix(of)), bytes(of) {}

    // Negative, zero or positive as this string sorts before, equal to or after `other`.
    int compare(const ByteOrderKey& other) const {
        if (prefix != other.prefix) return prefix < other.prefix ? -1 : 1;
        return bytes.compare(other.bytes);
    }
    bool operator<(const ByteOrderKey& other) const {
        if (prefix != other.prefix) return prefix < other.prefix;
        return byte_order_less(bytes, other.bytes);
    }
};

}  // namespace quorvel

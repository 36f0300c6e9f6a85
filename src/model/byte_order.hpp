// Byte order: byte strings ordered by their first differing byte, taken as an
// unsigned value, a string before its extensions. Training ranks words and
// breaks ties between pairs this way, the same on every platform; the prefix
// index sorts the vocabulary this way to lay out its trie.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvel {

// The first eight bytes as a big-endian number, zero padded. Comparing two
// prefixes gives the byte order of the strings whenever the prefixes differ
// (a zero-padded string sorts before its extensions and otherwise by its
// first differing byte); only equal prefixes need the bytes themselves.
inline uint64_t byte_order_prefix(std::string_view bytes) {
#if defined(__GNUC__) || defined(__clang__)
    if (bytes.size() >= 8 && std::endian::native == std::endian::little) {
        uint64_t first8;
        std::memcpy(&first8, bytes.data(), 8);
        return __builtin_bswap64(first8);  // the first byte becomes the most significant
    }
#endif
    uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        prefix = (prefix << 8) | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U);
    }
    return prefix;
}

// std::string_view compares through char_traits<char>, which compares bytes as
// unsigned char: exactly the byte order, whatever the signedness of char.
inline bool byte_order_less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace quorvel

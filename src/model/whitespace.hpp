// Whitespace word splitting, shared by WORD encoding and by training.
//
// A word is a maximal run of bytes other than the six separators 0x20 (space),
// 0x09 (tab), 0x0A (line feed), 0x0B (vertical tab), 0x0C (form feed) and
// 0x0D (carriage return). The set is fixed: it never follows the process's
// locale, and every other byte (0x00, other control bytes, every byte from
// 0x80 up, so also a no-break space) belongs to a word.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

inline constexpr bool is_separator(unsigned char byte) noexcept {
    // 0x09 .. 0x0D are contiguous: one unsigned range test covers all five.
    return byte == 0x20 || static_cast<unsigned char>(byte - 0x09) <= 0x0D - 0x09;
}

// Calls visit(word) for each word of `text`, left to right. The words are
// views into `text`: nothing is copied, and no word is ever empty.
template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
    const char* pos = text.data();
    const char* const end = pos + text.size();
    for (;;) {
        while (pos != end && is_separator(static_cast<unsigned char>(*pos))) ++pos;
        if (pos == end) return;
        const char* const word_begin = pos;
        while (pos != end && !is_separator(static_cast<unsigned char>(*pos))) ++pos;
        visit(std::string_view(word_begin, static_cast<std::size_t>(pos - word_begin)));
    }
}

}  // namespace quorvel

// The separator bytes that cut corpus lines into words.
//
// A word is a maximal run of bytes other than these six: space, tab, line feed,
// vertical tab, form feed and carriage return. The set is fixed and ignores the
// process's locale, so a corpus counts the same everywhere.
// (Training keeps its own copy for now; it is the same rule WORD encoding uses.)
#pragma once

#include <array>

namespace quorvel::training {

inline constexpr std::array<bool, 256> kSeparatorBytes = [] {
    std::array<bool, 256> table{};
    for (unsigned char byte : {0x20, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}) table[byte] = true;
    return table;
}();

inline bool is_word_separator(unsigned char byte) { return kSeparatorBytes[byte]; }

}  // namespace quorvel::training

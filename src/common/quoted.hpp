// Bytes shown in a message: between single quotes, printable ASCII as it is,
// a line feed as \n, a backslash or a quote escaped, any other byte as \xNN,
// so that no byte of the text (a NUL, a terminal control) reaches the reader
// raw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// Every byte of `bytes`, quoted.
std::string quoted(std::string_view bytes);

// At most `most_shown` bytes of `bytes`, quoted; a longer text shows its
// first bytes, "...", and its length: 'abcd...' (52428800 bytes).
std::string quoted_cut(std::string_view bytes, std::size_t most_shown = 40);

// `text` with every control byte (below 0x20, and 0x7f) written as \xNN, the
// rest as it is (UTF-8 stays readable): a message's last guard, so that no
// byte of a path or a file cuts, breaks or colours the line it is shown on.
std::string escaped_controls(std::string_view text);

}  // namespace quorvel

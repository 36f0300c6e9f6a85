// Quoting bytes for messages.
#include "common/quoted.hpp"

namespace quorvel {

namespace {

// Indexed by a byte's high four bits, then its low four: byte 0x1b gives the digits '1' and 'b'.
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string quoted(std::string_view bytes) {
    std::string out = "'";
    // Taking each byte as unsigned char keeps bytes from 0x80 up positive, so they fail the
    // printable test and index kHex within its range.
    for (unsigned char byte : bytes) {
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\\' || byte == '\'') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out + "'";
}

std::string quoted_cut(std::string_view bytes, std::size_t most_shown) {
    if (bytes.size() <= most_shown) return quoted(bytes);
    std::string shown = quoted(bytes.substr(0, most_shown));
    // size() - 1 is the closing quote, so the dots land inside it: "abcdef" with most_shown 4
    // gives 'abcd...' (6 bytes).
    shown.insert(shown.size() - 1, "...");
    return shown + " (" + std::to_string(bytes.size()) + " bytes)";
}

std::string escaped_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char byte : text) {
        // Backslashes, quotes and bytes from 0x80 up pass through unchanged here, unlike in
        // quoted().
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

}  // namespace quorvel

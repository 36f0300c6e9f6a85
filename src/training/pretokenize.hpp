// How training cuts a corpus into the units whose bytes BPE learns to merge.
//
// - whitespace: the words (runs of bytes other than the six separators); the
//   separators themselves are dropped, so a learned vocabulary holds none.
// - leading_space: pieces that keep every byte of a line. A word directly
//   after a space carries that space as its first byte (" the"), and the
//   runs of whitespace other than line feeds are pieces of their own (the
//   indentation of code, a tab between columns, a "\r" before a line feed).
//   Every byte but the line feed thus reaches the vocabulary, and a line whose
//   bytes all occurred in training decodes back to itself.
// - superwords: the pieces of leading_space first; then, for the last part of
//   the merges, the pieces of a line may merge across their boundaries, so
//   entries can span several words ("of the", "    return"), never a line feed.
//
// A line feed never belongs to a unit: a vocabulary entry cannot hold one
// (the vocabulary file keeps one entry per line).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/whitespace.hpp"

namespace quorvel::training {

enum class Pretokenize { kWhitespace, kLeadingSpace, kSuperwords };

// The name users give each rule ("whitespace", "leading_space", "superwords"),
// and back; nullopt for a name that is none of them.
std::string_view pretokenize_name(Pretokenize rule);
std::optional<Pretokenize> pretokenize_named(std::string_view name);

// The bytes a whitespace run of leading_space is made of: the separators but
// the line feed, which ends lines instead.
inline constexpr bool is_inline_space(unsigned char byte) noexcept { return byte != '\n' && is_separator(byte); }

// Calls visit(piece) for each piece of `text` by the leading_space rule, left
// to right; pieces are views into `text`, never empty, never hold a line
// feed, and (line feeds aside) cover every byte of `text` once.
template <typename Visit>
void for_each_leading_space_piece(std::string_view text, Visit&& visit) {
    const char* const bytes = text.data();
    // The whitespace between two words (or a text's ends), [from, to): its
    // line feeds cut it into the pieces that remain.
    const auto visit_space = [&](std::size_t from, std::size_t to) {
        while (from < to) {
            std::size_t end = from;
            while (end < to && bytes[end] != '\n') ++end;
            if (end > from) visit(std::string_view(bytes + from, end - from));
            from = end + 1;
        }
    };
    std::size_t space_from = 0;  // where the whitespace before the next word starts
    for_each_word(text, [&](std::string_view word) {
        auto begin = static_cast<std::size_t>(word.data() - bytes);
        if (begin > space_from && bytes[begin - 1] == ' ') --begin;  // the word takes the space before it
        visit_space(space_from, begin);
        visit(std::string_view(bytes + begin, static_cast<std::size_t>(word.data() - bytes) + word.size() - begin));
        space_from = static_cast<std::size_t>(word.data() - bytes) + word.size();
    });
    visit_space(space_from, text.size());
}

// Calls visit(line) for each non-empty line of `text`, without its line feed.
template <typename Visit>
void for_each_nonempty_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) visit(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace quorvel::training

// The names users give the ways of cutting a corpus.
#include "training/pretokenize.hpp"

#include <array>
#include <utility>

namespace quorvel::training {

namespace {

// Each rule is paired with its user-facing name; both lookups below scan this table, so a rule
// without a row can be neither named nor parsed.
constexpr std::array<std::pair<Pretokenize, std::string_view>, 3> kNames{{
    {Pretokenize::kWhitespace, "whitespace"},
    {Pretokenize::kLeadingSpace, "leading_space"},
    {Pretokenize::kSuperwords, "superwords"},
}};

}  // namespace

std::string_view pretokenize_name(Pretokenize rule) {
    for (const auto& [value, name] : kNames) {
        if (value == rule) return name;
    }
    // A value outside the table, such as a cast from 7, is named "whitespace".
    return "whitespace";
}

std::optional<Pretokenize> pretokenize_named(std::string_view name) {
    for (const auto& [value, known] : kNames) {
        // The match is byte for byte, so "Whitespace" or " superwords" gives nullopt.
        if (known == name) return value;
    }
    return std::nullopt;
}

}  // namespace quorvel::training

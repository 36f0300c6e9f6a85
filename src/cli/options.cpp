// The command-line parser. Hand-written: the command needs a few long and
// one-letter options and nothing more, and this keeps it free of dependencies.
#include "cli/options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "cli/errors.hpp"
#include "common/quoted.hpp"

namespace quorvel::cli {

namespace {

// Added to every command without being listed in its specs: the lookups, closest_name and
// help_text each add it themselves.
constexpr OptionSpec kHelp{"help", 'h', "", "this help"};
// The help text's width, and the column where the options' help begins.
constexpr std::size_t kHelpWidth = 80;
// A label of at most 21 characters plus two spaces fits before this column; longer labels put
// their help on the next line.
constexpr std::size_t kHelpColumn = 23;

// "  -o, --output COUNTS": how an option is shown in the help.
std::string option_label(const OptionSpec& spec) {
    std::string label = "  ";
    if (spec.letter != 0) label.append("-").append(1, spec.letter).append(", ");
    label.append("--").append(spec.name);
    if (spec.takes_value()) label.append(" ").append(spec.value_name);
    return label;
}

// Appends `words` wrapped to the help's width, every line from `column` on;
// the first line continues `out`'s last line, padded to `column`.
void append_wrapped(std::string& out, std::string_view words, std::size_t column) {
    // This is the length of out's last line: with no newline, rfind gives npos, npos + 1 wraps to
    // 0, and the whole string counts.
    std::size_t line_length = out.size() - (out.rfind('\n') + 1);  // npos + 1 is 0
    bool line_empty = true;
    while (!words.empty()) {
        const std::size_t space = words.find(' ');
        const std::string_view word = words.substr(0, space);
        words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
        // A word that would reach column 80 starts a new line, but never as the line's first word,
        // so a word longer than the width stands alone and overflows.
        if (!line_empty && line_length + 1 + word.size() >= kHelpWidth) {
            out.append("\n");
            line_length = 0;
            line_empty = true;
        }
        // A new line, or a first line shorter than the column, is padded to the column; otherwise
        // a single space separates the words.
        if (line_length < column) {
            out.append(column - line_length, ' ');
            line_length = column;
        } else if (!line_empty) {
            out.append(" ");
            ++line_length;
        }
        out.append(word);
        line_length += word.size();
        line_empty = false;
    }
    // Each row ends with a newline; empty help adds just the newline, with no padding.
    out.append("\n");
}

// How many one-byte insertions, deletions, substitutions and swaps of two
// neighbouring bytes turn `a` into `b` ("trian" is one swap from "train").
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // This is the optimal-string-alignment distance, kept in an (a+1) by (b+1) table stored row by
    // row; row 0 and column 0 hold the cost of building from nothing.
    const std::size_t width = b.size() + 1;
    std::vector<std::size_t> d((a.size() + 1) * width);
    const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * width + j]; };
    for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
    for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1);
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, substitution});
            // For a swap, "trian" against "train" at i = j = 4: a[3]='a' equals b[2] and a[2]='i'
            // equals b[3], so the cell becomes at(2,2) + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
            }
        }
    }
    return at(a.size(), b.size());
}

// The known long name closest to `given` (another tool's name for it, a
// typo, a letter's case, the start of a name), or empty when none is close:
// the hint of "unknown option".
std::string_view closest_name(std::string_view given, std::span<const OptionSpec* const> specs) {
    // Matched against the lowered spelling, so only lowercase entries in known_elsewhere_as can
    // match; the first spec in table order wins.
    std::string lowered(given);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const OptionSpec* spec : specs) {
        for (std::string_view names = spec->known_elsewhere_as; !names.empty();) {
            const std::size_t space = names.find(' ');
            if (names.substr(0, space) == lowered) return spec->name;
            names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
        }
    }
    // With no other tool's name matching, every long name plus "help" is offered to the
    // edit-distance search.
    std::vector<std::string_view> names;
    for (const OptionSpec* spec : specs) names.push_back(spec->name);
    names.push_back(kHelp.name);
    return closest_word(lowered, names);
}

}  // namespace

std::string_view closest_word(std::string_view given, std::span<const std::string_view> known) {
    std::string lowered(given);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view best;
    // A candidate must come in strictly below max(1, n/3) + 1: for a 5-letter word that is
    // distance 1; for 6 letters ("encdoe") up to 2.
    std::size_t best_distance = std::max<std::size_t>(1, lowered.size() / 3) + 1;
    for (std::string_view word : known) {
        // Three or more letters that begin a word count as distance 1, so "enc" finds "encode";
        // substr clamps, so a shorter word is compared whole.
        const bool starts = lowered.size() >= 3 && word.substr(0, lowered.size()) == lowered;
        const std::size_t distance = starts ? 1 : edit_distance(lowered, word);
        // Strictly less, so on a tie the earlier word of known is kept.
        if (distance < best_distance) {
            best = word;
            best_distance = distance;
        }
    }
    return best;
}

std::string help_text(const CommandHelp& help, std::span<const OptionSpec* const> specs) {
    // The parts come in this order: usage, blank line, optional description, the options in table
    // order with -h last, then the optional epilogue.
    std::string text(help.usage);
    text.append("\n\n");
    if (!help.description.empty()) text.append(help.description).append("\n\n");
    text.append("options:\n");
    const auto add_row = [&](const OptionSpec& spec) {
        text.append(option_label(spec));
        // A label too long for its column has the help on the next line.
        if (option_label(spec).size() + 2 > kHelpColumn) text.append("\n");
        append_wrapped(text, spec.help, kHelpColumn);
    };
    for (const OptionSpec* spec : specs) add_row(*spec);
    add_row(kHelp);
    if (!help.epilogue.empty()) text.append("\n").append(help.epilogue).append("\n");
    return text;
}

Options::Options(std::string command, std::span<const char* const> arguments,
                 std::span<const OptionSpec* const> specs)
    : command_(std::move(command)) {
    const auto find_long = [&](std::string_view name) -> const OptionSpec* {
        if (name == kHelp.name) return &kHelp;
        for (const OptionSpec* spec : specs) {
            if (spec->name == name) return spec;
        }
        return nullptr;
    };
    const auto find_letter = [&](char letter) -> const OptionSpec* {
        if (letter == kHelp.letter) return &kHelp;
        for (const OptionSpec* spec : specs) {
            if (spec->letter != 0 && spec->letter == letter) return spec;
        }
        return nullptr;
    };
    // Values are keyed by long name. A repeated flag just adds another "", but a value option
    // given twice is refused unless its spec is repeatable.
    const auto record = [&](const OptionSpec& spec, std::string value) {
        std::vector<std::string>& kept = values_[std::string(spec.name)];
        if (!kept.empty() && !spec.repeatable && spec.takes_value()) {
            refuse("option --" + std::string(spec.name) + " given more than once");
        }
        kept.push_back(std::move(value));
    };

    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // "" and "-" are both shorter than 2, so they become positionals; "-5" is read as the
        // one-letter option '5'.
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            positionals_.emplace_back(argument);  // "-" included
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        const OptionSpec* spec;
        std::string shown;          // the option as given, for messages
        std::string_view attached;  // a value written into the same argument
        bool has_attached = false;
        if (argument[1] == '-') {
            std::string_view name = argument.substr(2);
            // Only the first '=' splits, so "--name=a=b" has the value "a=b"; "--name=" gives an
            // empty value that still counts as given.
            if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
                attached = name.substr(equals + 1);
                has_attached = true;
                name = name.substr(0, equals);
            }
            // Kept with the user's underscores, so messages quote the option as it was typed.
            shown = "--" + std::string(name);
            // Long names are dashed; "--vocab_size" (another tool's spelling) is "--vocab-size".
            std::string dashed(name);
            std::replace(dashed.begin(), dashed.end(), '_', '-');
            spec = find_long(dashed);
            if (spec == nullptr) unknown_option(shown, closest_name(dashed, specs));
        } else {
            // Anything after the letter is its value, so a cluster such as "-hx" is refused as a
            // flag given a value, not read as two flags.
            shown = std::string(argument.substr(0, 2));
            spec = find_letter(argument[1]);
            // "-o=out.txt" would name a file "=out.txt": another tool's way of writing a value.
            if (spec != nullptr && spec->takes_value() && argument.size() > 2 && argument[2] == '=') {
                refuse(quoted_cut(argument) + ": a one-letter option's value follows it without '=' (" + shown +
                       " VALUE, or --" + std::string(spec->name) + "=VALUE)");
            }
            // "-vocab-size": a long name written with one dash.
            if (spec == nullptr) {
                // A lone unknown letter ("-x") gets no hint; a longer one ("-vocab-size") is
                // looked up as a long name without its dash.
                unknown_option(argument, argument.size() > 2 ? closest_name(argument.substr(1), specs) : "");
            }
            if (argument.size() > 2) {
                attached = argument.substr(2);
                has_attached = true;
            }
        }
        if (!spec->takes_value()) {
            if (has_attached) refuse("option " + shown + " takes no value");
            record(*spec, "");
        } else if (has_attached) {
            record(*spec, std::string(attached));
        } else {
            if (i + 1 == arguments.size()) refuse("option " + shown + " needs a value");
            // The next argument is taken as it stands, even when it starts with '-': "-o -" writes
            // to standard output, and "--output --help" names a file "--help".
            record(*spec, arguments[++i]);
        }
    }
}

bool Options::help() const { return has(kHelp); }

std::string Options::value(const OptionSpec& spec, std::string_view fallback) const {
    const auto found = values_.find(std::string(spec.name));
    // The last value given is returned, so reading a repeatable option here gives its last
    // occurrence.
    return found == values_.end() ? std::string(fallback) : found->second.back();
}

std::vector<std::string> Options::values(const OptionSpec& spec) const {
    const auto found = values_.find(std::string(spec.name));
    return found == values_.end() ? std::vector<std::string>{} : found->second;
}

std::string Options::required(const OptionSpec& spec) const {
    // Presence is what counts: "--name=" passes with an empty value.
    if (!has(spec)) refuse("missing --" + std::string(spec.name));
    return value(spec);
}

uint64_t Options::number(const OptionSpec& spec, uint64_t fallback, uint64_t min, uint64_t max) const {
    if (!has(spec)) return fallback;
    const std::string text = value(spec);
    uint64_t parsed = 0;
    // from_chars for an unsigned type rejects a sign or leading spaces and reports overflow as an
    // error; the end check rejects trailing text such as "10k".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || parsed < min ||
        parsed > max) {
        refuse("--" + std::string(spec.name) + " takes a whole number from " + std::to_string(min) + " to " +
               std::to_string(max) + ", not " + quoted_cut(text));
    }
    return parsed;
}

std::string Options::choice(const OptionSpec& spec, std::string_view fallback,
                            std::initializer_list<std::string_view> allowed) const {
    // The fallback goes through the same matching, so a fallback missing from allowed is refused
    // as if the user had given it.
    const std::string chosen = value(spec, fallback);
    // In any case: "BPE" as Python spells the mode, "bpe", "Bpe".
    const auto same_letters = [](std::string_view a, std::string_view b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
            return std::tolower(x) == std::tolower(y);
        });
    };
    std::string listed;
    for (std::string_view option : allowed) {
        // The first case-insensitive match is returned in allowed's spelling: "bpe" against
        // allowed "BPE" gives "BPE".
        if (same_letters(option, chosen)) return std::string(option);
        listed += listed.empty() ? "" : ", ";
        listed += option;
    }
    // Reached only after the loop has seen every allowed value, so the list in the message is
    // complete.
    refuse("--" + std::string(spec.name) + " takes one of " + listed + ", not " + quoted_cut(chosen));
}

// The command's name travels with the error, so main's message points to "quorvel COMMAND --help".
void Options::refuse(const std::string& what) const { throw UsageError(what, command_); }

void Options::unknown_option(std::string_view given, std::string_view closest) const {
    refuse("unknown option " + quoted_cut(given) +
           (closest.empty() ? "" : " (did you mean --" + std::string(closest) + "?)"));
}

}  // namespace quorvel::cli

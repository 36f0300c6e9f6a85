// A small command-line parser: long options (--name VALUE, --name=VALUE;
// --some_name is --some-name), one-letter ones (-o VALUE, -oVALUE), flags,
// repeated options, "--" to end the options and "-" as an ordinary argument
// (standard input or output). An unknown option is refused with the closest
// known one named, or the one it means where it is another tool's name for it.
//
// Each command declares its options once, in a table of OptionSpec with
// their help; the help text is made from that table, and values are read
// through the specs, never by a name written again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cli {

struct OptionSpec {
    std::string_view name;        // the long name, without "--"
    char letter = 0;              // the one-letter name, 0 for none
    std::string_view value_name;  // how the help names its value ("N"); empty for a flag
    std::string_view help;        // one sentence for the help text
    bool repeatable = false;      // may be given more than once; every value is kept
    // Names users bring from elsewhere (the Python methods' keywords, the
    // recipes' options), space-separated: an unknown option spelled so is
    // refused with this one named.
    std::string_view known_elsewhere_as = {};

    bool takes_value() const { return !value_name.empty(); }
};

// What a command's help says around its options.
struct CommandHelp {
    std::string_view usage;        // the "usage: ..." lines
    std::string_view description;  // paragraphs between the usage and the options
    std::string_view epilogue;     // a paragraph after the options; may be empty
};

// The word of `known` closest to `given` (a typo, a letter's case, the start
// of the word), or empty when none is close enough to be meant.
std::string_view closest_word(std::string_view given, std::span<const std::string_view> known);

// The help text: usage, description, every option of `specs` (and -h) with
// its help, wrapped to 80 columns, then the epilogue.
std::string help_text(const CommandHelp& help, std::span<const OptionSpec* const> specs);

class Options {
public:
    // Parses `arguments` (what follows the subcommand) against `specs`; a bad
    // command line throws UsageError naming `command`. "--help" and "-h" are
    // always understood.
    Options(std::string command, std::span<const char* const> arguments, std::span<const OptionSpec* const> specs);

    bool help() const;
    bool has(const OptionSpec& spec) const { return values_.count(std::string(spec.name)) != 0; }
    // The value of an option given once; `fallback` when it is absent.
    std::string value(const OptionSpec& spec, std::string_view fallback = {}) const;
    // Every value of a repeatable option, in the order given.
    std::vector<std::string> values(const OptionSpec& spec) const;
    // The value of a required option.
    std::string required(const OptionSpec& spec) const;
    // The value as a whole number from `min` to `max`.
    uint64_t number(const OptionSpec& spec, uint64_t fallback, uint64_t min, uint64_t max) const;
    // The value, which must be one of `allowed` in any case; returned as `allowed` spells it.
    std::string choice(const OptionSpec& spec, std::string_view fallback,
                       std::initializer_list<std::string_view> allowed) const;

    const std::vector<std::string>& positionals() const { return positionals_; }
    [[noreturn]] void refuse(const std::string& what) const;

private:
    // Refuses the option `given`, naming the known one `closest` if any.
    [[noreturn]] void unknown_option(std::string_view given, std::string_view closest) const;

    std::string command_;
    std::map<std::string, std::vector<std::string>> values_;  // long name -> values ("" for a flag)
    std::vector<std::string> positionals_;
};

}  // namespace quorvel::cli

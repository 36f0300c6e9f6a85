// A small command-line parser: long options (--name VALUE, --name=VALUE),
// one-letter ones (-o VALUE, -oVALUE), flags, repeated options, "--" to end
// the options and "-" as an ordinary argument (standard input or output).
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
    std::string_view name;   // the long name, without "--"
    char letter = 0;         // the one-letter name, 0 for none
    bool takes_value = false;
    bool repeatable = false;  // may be given more than once; every value is kept
};

class Options {
public:
    // Parses `arguments` (what follows the subcommand) against `specs`; a bad
    // command line throws UsageError naming `command`. "--help" and "-h" are
    // always understood.
    Options(std::string command, std::span<const char* const> arguments, std::span<const OptionSpec> specs);

    bool help() const { return has("help"); }
    bool has(std::string_view name) const { return values_.count(std::string(name)) != 0; }
    // The value of an option given once; `fallback` when it is absent.
    std::string value(std::string_view name, std::string_view fallback = {}) const;
    // Every value of a repeatable option, in the order given.
    std::vector<std::string> values(std::string_view name) const;
    // The value of a required option.
    std::string required(std::string_view name) const;
    // The value as a whole number from `min` to `max`.
    uint64_t number(std::string_view name, uint64_t fallback, uint64_t min, uint64_t max) const;
    // The value, which must be one of `allowed`.
    std::string choice(std::string_view name, std::string_view fallback,
                       std::initializer_list<std::string_view> allowed) const;

    const std::vector<std::string>& positionals() const { return positionals_; }
    [[noreturn]] void refuse(const std::string& what) const;

private:
    std::string command_;
    std::map<std::string, std::vector<std::string>> values_;  // long name -> values ("" for a flag)
    std::vector<std::string> positionals_;
};

}  // namespace quorvel::cli

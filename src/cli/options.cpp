// The command-line parser. Hand-written: the command needs a few long and
// one-letter options and nothing more, and this keeps it free of dependencies.
#include "cli/options.hpp"

#include <charconv>

#include "cli/errors.hpp"

namespace quorvel::cli {

namespace {

constexpr OptionSpec kHelp{"help", 'h'};

}  // namespace

Options::Options(std::string command, std::span<const char* const> arguments,
                 std::span<const OptionSpec> specs)
    : command_(std::move(command)) {
    const auto find_long = [&](std::string_view name) -> const OptionSpec* {
        if (name == kHelp.name) return &kHelp;
        for (const OptionSpec& spec : specs) {
            if (spec.name == name) return &spec;
        }
        return nullptr;
    };
    const auto find_letter = [&](char letter) -> const OptionSpec* {
        if (letter == kHelp.letter) return &kHelp;
        for (const OptionSpec& spec : specs) {
            if (spec.letter != 0 && spec.letter == letter) return &spec;
        }
        return nullptr;
    };
    const auto record = [&](const OptionSpec& spec, std::string value) {
        std::vector<std::string>& kept = values_[std::string(spec.name)];
        if (!kept.empty() && !spec.repeatable && spec.takes_value) {
            refuse("option --" + std::string(spec.name) + " given more than once");
        }
        kept.push_back(std::move(value));
    };

    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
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
            if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
                attached = name.substr(equals + 1);
                has_attached = true;
                name = name.substr(0, equals);
            }
            shown = "--" + std::string(name);
            spec = find_long(name);
        } else {
            shown = std::string(argument.substr(0, 2));
            spec = find_letter(argument[1]);
            if (argument.size() > 2) {
                attached = argument.substr(2);
                has_attached = true;
            }
        }
        if (spec == nullptr) refuse("unknown option " + shown);
        if (!spec->takes_value) {
            if (has_attached) refuse("option " + shown + " takes no value");
            record(*spec, "");
        } else if (has_attached) {
            record(*spec, std::string(attached));
        } else {
            if (i + 1 == arguments.size()) refuse("option " + shown + " needs a value");
            record(*spec, arguments[++i]);
        }
    }
}

std::string Options::value(std::string_view name, std::string_view fallback) const {
    const auto found = values_.find(std::string(name));
    return found == values_.end() ? std::string(fallback) : found->second.back();
}

std::vector<std::string> Options::values(std::string_view name) const {
    const auto found = values_.find(std::string(name));
    return found == values_.end() ? std::vector<std::string>{} : found->second;
}

std::string Options::required(std::string_view name) const {
    if (!has(name)) refuse("missing --" + std::string(name));
    return value(name);
}

uint64_t Options::number(std::string_view name, uint64_t fallback, uint64_t min, uint64_t max) const {
    if (!has(name)) return fallback;
    const std::string text = value(name);
    uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || parsed < min ||
        parsed > max) {
        refuse("--" + std::string(name) + " takes a whole number from " + std::to_string(min) + " to " +
               std::to_string(max) + ", not '" + text + "'");
    }
    return parsed;
}

std::string Options::choice(std::string_view name, std::string_view fallback,
                            std::initializer_list<std::string_view> allowed) const {
    const std::string chosen = value(name, fallback);
    std::string listed;
    for (std::string_view option : allowed) {
        if (option == chosen) return chosen;
        listed += listed.empty() ? "" : ", ";
        listed += option;
    }
    refuse("--" + std::string(name) + " takes one of " + listed + ", not '" + chosen + "'");
}

void Options::refuse(const std::string& what) const { throw UsageError(what, command_); }

}  // namespace quorvel::cli

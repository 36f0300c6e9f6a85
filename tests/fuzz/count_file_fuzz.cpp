// Fuzz target: reading and merging count files, which arrive from other
// machines and are as untrusted as any input.
//
// Input: two count files (of either version) separated by "\n#file#\n" (without the separator,
// the whole input is both).
//
// Checks: each file is accepted exactly when a plain reading of the format
// accepts it, with the same line count and entries, and a refusal names the
// file and the line the plain reading finds at fault; the two merged are
// accepted exactly when both are and no sum passes 64 bits, and give the plain
// sums; an accepted file written back through the writer reads back the same.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/output_file.hpp"
#include "fuzz_support.hpp"
#include "training/count_file.hpp"

using quorvel::training::CountFileMerge;
using quorvel::training::Pretokenize;

namespace {

constexpr std::string_view kSeparator = "\n#file#\n";

using Entries = std::vector<std::pair<std::string, uint64_t>>;

struct Counts {
    Pretokenize rule = Pretokenize::kWhitespace;
    uint64_t lines = 0;
    Entries entries;
};

// What the plain reading of a file finds: its counts, or the line at fault.
struct PlainResult {
    std::optional<Counts> counts;
    uint64_t bad_line = 0;
};

bool is_separator(unsigned char byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0d); }

bool no_separator(std::string_view text) {
    for (unsigned char byte : text) {
        if (is_separator(byte)) return false;
    }
    return true;
}

// Whether `unit` is one whole piece of the leading_space rule: a run of
// whitespace (no line feed), or a word with at most one space before it.
bool one_piece(std::string_view unit) {
    bool all_space = !unit.empty();
    for (unsigned char byte : unit) all_space = all_space && byte != '\n' && is_separator(byte);
    if (all_space) return true;
    const std::string_view word = !unit.empty() && unit[0] == ' ' ? unit.substr(1) : unit;
    return !word.empty() && no_separator(word);
}

// 1 to 20 decimal digits whose value fits in 64 bits.
std::optional<uint64_t> plain_number(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// The format, read the obvious way: lines end at 0x0A and the last one must
// too; "quorvel-counts 1", "lines N", entries "WORD COUNT" (a word of no
// separator byte, a count of 1 or more, words strictly ascending in byte
// order), then "end" closing the file. Or "quorvel-counts 2", "pretokenize
// RULE" (leading_space or superwords), "lines N", entries "COUNT UNIT" (a
// non-empty unit, for leading_space one whole piece). The line at fault is
// the line read when the fault shows, counting an unended last line as one.
PlainResult plain_read(std::string_view file) {
    std::vector<std::string_view> lines;
    while (!file.empty()) {
        const std::size_t feed = file.find('\n');
        if (feed == std::string_view::npos) break;
        lines.push_back(file.substr(0, feed));
        file.remove_prefix(feed + 1);
    }
    const bool unended = !file.empty();
    const auto past_end = [&] { return uint64_t{lines.size()} + (unended ? 1 : 0); };
    PlainResult result;
    if (lines.empty() || (lines[0] != "quorvel-counts 1" && lines[0] != "quorvel-counts 2")) {
        result.bad_line = lines.empty() ? past_end() : 1;
        return result;
    }
    const bool count_first = lines[0] == "quorvel-counts 2";
    Counts counts;
    std::size_t at = 1;  // the line after the header
    if (count_first) {
        if (lines.size() < 2 || (lines[1] != "pretokenize leading_space" && lines[1] != "pretokenize superwords")) {
            result.bad_line = lines.size() < 2 ? past_end() : 2;
            return result;
        }
        counts.rule = lines[1] == "pretokenize superwords" ? Pretokenize::kSuperwords : Pretokenize::kLeadingSpace;
        at = 2;
    }
    std::optional<uint64_t> line_count;
    if (lines.size() > at && lines[at].substr(0, 6) == "lines ") line_count = plain_number(lines[at].substr(6));
    if (!line_count) {
        result.bad_line = lines.size() <= at ? past_end() : at + 1;
        return result;
    }
    counts.lines = *line_count;
    for (std::size_t i = at + 1;; ++i) {
        if (i == lines.size()) {
            result.bad_line = past_end();
            return result;
        }
        const std::string_view line = lines[i];
        if (line == "end") {
            if (i + 1 < lines.size() || unended) {
                result.bad_line = i + 2;
                return result;
            }
            break;
        }
        const std::size_t space = line.find(' ');
        std::string_view word;
        std::optional<uint64_t> count;
        bool good = space != std::string_view::npos;
        if (good && count_first) {
            count = plain_number(line.substr(0, space));
            word = line.substr(space + 1);
            good = !word.empty() && (counts.rule != Pretokenize::kLeadingSpace || one_piece(word));
        } else if (good) {
            word = line.substr(0, space);
            count = plain_number(line.substr(space + 1));
            good = !word.empty() && no_separator(word);
        }
        good = good && count && *count > 0;
        good = good && (counts.entries.empty() || counts.entries.back().first < word);
        if (!good) {
            result.bad_line = i + 1;
            return result;
        }
        counts.entries.emplace_back(word, *count);
    }
    result.counts = std::move(counts);
    return result;
}

// The reader's view of `paths` merged: the counts, or the refusal's message.
std::pair<std::optional<Counts>, std::string> read_merged(const std::vector<std::string>& paths) {
    try {
        CountFileMerge merge(paths);
        Counts counts;
        counts.rule = merge.pretokenize();
        counts.lines = merge.lines();
        merge.for_each([&](std::string_view word, uint64_t count) { counts.entries.emplace_back(word, count); },
                       [](uint64_t) {});
        return {std::move(counts), ""};
    } catch (const std::runtime_error& error) {
        return {std::nullopt, error.what()};
    }
}

// The plain sums of two files' counts; none when one passes 64 bits.
std::optional<Counts> plain_merge(const Counts& a, const Counts& b) {
    Counts merged;
    merged.rule = a.rule;
    if (a.rule != b.rule) return std::nullopt;  // files cut differently are not merged
    if (__builtin_add_overflow(a.lines, b.lines, &merged.lines)) return std::nullopt;
    std::map<std::string, uint64_t> sums;  // std::string orders bytes as unsigned values
    for (const Counts* counts : {&a, &b}) {
        for (const auto& [word, count] : counts->entries) {
            if (__builtin_add_overflow(sums[word], count, &sums[word])) return std::nullopt;
        }
    }
    merged.entries.assign(sums.begin(), sums.end());
    return merged;
}

void check_file(const std::string& path, const PlainResult& plain) {
    const auto [counts, message] = read_merged({path});
    CHECK_EQ(counts.has_value(), plain.counts.has_value());
    if (counts && plain.counts) {
        CHECK_THAT(counts->rule == plain.counts->rule, "the rule of " + path);
        CHECK_EQ(counts->lines, plain.counts->lines);
        CHECK_EQ(counts->entries, plain.counts->entries);
    } else if (!counts) {
        CHECK_EQ(message.substr(0, message.find(": ", path.size() + 2)),
                 path + ": line " + std::to_string(plain.bad_line));
    }
}

// An accepted file written back by the writer reads back the same.
void check_round_trip(const Counts& counts) {
    const std::string path = fuzz::scratch("written.counts");
    {
        quorvel::OutputFile out(path);
        quorvel::training::CountFileWriter writer(out, counts.rule, counts.lines);
        for (const auto& [word, count] : counts.entries) writer.entry(word, count);
        writer.end();
        out.commit();
    }
    const auto [again, message] = read_merged({path});
    CHECK_THAT(again.has_value(), message);
    if (again) {
        CHECK_THAT(again->rule == counts.rule, "the rule written back");
        CHECK_EQ(again->lines, counts.lines);
        CHECK_EQ(again->entries, counts.entries);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view first = input;
    std::string_view second = input;
    if (const std::size_t at = input.find(kSeparator); at != std::string_view::npos) {
        first = input.substr(0, at + 1);  // the separator's first line feed ends the first file
        second = input.substr(at + kSeparator.size());
    }
    const std::string a = fuzz::scratch("a.counts");
    const std::string b = fuzz::scratch("b.counts");
    fuzz::write_file(a, first);
    fuzz::write_file(b, second);
    const PlainResult plain_a = plain_read(first);
    const PlainResult plain_b = plain_read(second);
    check_file(a, plain_a);
    check_file(b, plain_b);

    const auto [merged, message] = read_merged({a, b});
    std::optional<Counts> expected;
    if (plain_a.counts && plain_b.counts) expected = plain_merge(*plain_a.counts, *plain_b.counts);
    CHECK_THAT(merged.has_value() == expected.has_value(), message);
    if (merged && expected) {
        CHECK_EQ(merged->lines, expected->lines);
        CHECK_EQ(merged->entries, expected->entries);
    }
    if (plain_a.counts) check_round_trip(*plain_a.counts);
    return 0;
}

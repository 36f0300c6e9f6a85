// Counting texts in pieces and merging the tables, and the corpus counter on
// files, against one plain count of the whole: how a corpus counted on
// several threads, in blocks of any size (or in shards) must add up.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "plain_rules.hpp"
#include "common/file_error.hpp"
#include "training/corpus_reader.hpp"
#include "training/text_counting.hpp"
#include "training/word_counts.hpp"

using namespace quorvel;
using training::WordCounts;

namespace {

std::map<std::string, uint64_t> as_map(const WordCounts& words) {
    std::map<std::string, uint64_t> out;
    words.for_each([&](std::string_view word, uint64_t count) { out[std::string(word)] += count; });
    return out;
}

// Words of every length around the table's 16-byte inline limit, from a small
// alphabet so that they repeat, with a few bytes from the top half.
std::string random_word(std::mt19937_64& rng) {
    static const std::string alphabet("ab\0\xc3\xa9z", 6);
    const std::size_t lengths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 40};
    std::string word(lengths[rng() % std::size(lengths)], 'a');
    for (char& byte : word) byte = alphabet[rng() % alphabet.size()];
    return word;
}

// Cuts `text` at line feeds into up to `pieces` parts and counts each into a
// table of its own, then merges them all into the first.
WordCounts count_in_pieces(const std::string& text, std::size_t pieces, std::mt19937_64& rng) {
    std::vector<std::size_t> cuts = {0};
    for (std::size_t i = 1; i < pieces; ++i) {
        const std::size_t at = text.find('\n', rng() % (text.size() + 1));
        if (at != std::string::npos) cuts.push_back(at + 1);
    }
    cuts.push_back(text.size());
    std::sort(cuts.begin(), cuts.end());
    std::vector<WordCounts> tables(cuts.size() - 1);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        training::count_words(std::string_view(text).substr(cuts[i], cuts[i + 1] - cuts[i]), tables[i]);
    }
    for (std::size_t i = 1; i < tables.size(); ++i) {
        training::merge_counts(tables[0], std::move(tables[i]));
        CHECK_THAT(tables[i].size() == 0, "a merged table is left empty");
    }
    return std::move(tables[0]);
}

void test_pieces_add_up() {
    std::mt19937_64 rng(11);
    static const char* gaps[] = {" ", "\n", "\r\n", "\t", "\x0b", "\x0c", "  \n\n"};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        std::map<std::string, uint64_t> expected;
        const int words = static_cast<int>(rng() % 3000);
        for (int i = 0; i < words; ++i) {
            const std::string word = random_word(rng);
            ++expected[word];
            text += word;
            text += gaps[rng() % std::size(gaps)];
        }
        if (rng() % 2 && !text.empty()) text.pop_back();  // the last word may end the text
        CHECK_THAT(training::count_line_feeds(text) == static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')),
              "line feeds of round " + std::to_string(round));
        const std::size_t pieces = 1 + rng() % 9;
        CHECK_THAT(as_map(count_in_pieces(text, pieces, rng)) == expected,
              "round " + std::to_string(round) + " in " + std::to_string(pieces) + " pieces");
    }
}

void test_adding_counts() {
    WordCounts words;
    std::map<std::string, uint64_t> expected;
    std::mt19937_64 rng(5);
    // Enough distinct words to make the table grow several times in between.
    for (int i = 0; i < 20000; ++i) {
        const std::string word = random_word(rng) + std::to_string(rng() % 5000);
        const uint64_t count = rng() % 4 == 0 ? (uint64_t{1} << 40) + i : 1 + rng() % 7;
        words.add(word, count);
        expected[word] += count;
        if (i % 3 == 0) {
            words.add(word, 1);
            ++expected[word];
        }
    }
    words.add("zero", 0);  // adds nothing, not even the word
    CHECK_THAT(as_map(words) == expected, "adding counts");
    CHECK_THAT(words.size() == expected.size(), "distinct words after adding counts");
}

// The plain counts of `text` as the corpus counter gives them: its words, and
// its lines (a last line without a line feed counts).
training::CorpusCounts plain_counts(const std::string& text) {
    training::CorpusCounts counts;
    std::string word;
    for (const char byte : text + " ") {
        if (byte == ' ' || (byte >= '\t' && byte <= '\r')) {
            if (!word.empty()) counts.words.add(word, 1);
            word.clear();
        } else {
            word += byte;
        }
    }
    counts.lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) +
                   (!text.empty() && text.back() != '\n' ? 1 : 0);
    return counts;
}

std::string random_text(std::mt19937_64& rng, int words) {
    static const char* gaps[] = {" ", "\n", "\r\n", "\t", "\x0b", "  \n\n", " \n", "   ", " \t "};
    std::string text;
    for (int i = 0; i < words; ++i) text += random_word(rng) + gaps[rng() % std::size(gaps)];
    if (rng() % 2 && !text.empty()) text.pop_back();
    return text;
}

// The counter reads files as one corpus, in blocks of any size, on any number
// of threads, and always gives the plain counts of their concatenation (a
// line feed added after a non-empty file that lacks one), for every rule of
// cutting it into units; so do texts handed over in blocks.
void test_the_counter_gives_the_plain_counts() {
    std::mt19937_64 rng(23);
    const training::Pretokenize rules[] = {training::Pretokenize::kWhitespace, training::Pretokenize::kLeadingSpace,
                                           training::Pretokenize::kSuperwords};
    const plain::Pretokenize plain_rules[] = {plain::Pretokenize::whitespace, plain::Pretokenize::leading_space,
                                              plain::Pretokenize::superwords};
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> paths;
        std::string whole;
        const std::size_t files = 1 + rng() % 3;
        for (std::size_t f = 0; f < files; ++f) {
            std::string part = random_text(rng, static_cast<int>(rng() % 2000));
            if (rng() % 5 == 0) part.clear();
            paths.push_back(check::write_temp_file("counter_" + std::to_string(f) + ".txt", part));
            whole += part;
            if (!part.empty() && part.back() != '\n') whole += '\n';
        }
        const uint64_t lines = plain_counts(whole).lines;
        for (std::size_t r = 0; r < std::size(rules); ++r) {
            const std::map<std::string, uint64_t> expected = plain::count_units(whole, plain_rules[r]);
            const std::string rule(training::pretokenize_name(rules[r]));
            for (const unsigned threads : {1U, 2U, 5U}) {
                for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{300}, std::size_t{1} << 21}) {
                    training::CountOptions options;
                    options.threads = threads;
                    options.block_size = block;
                    options.unit = &training::counting_unit(rules[r]);
                    const training::CorpusCounts counted = training::count_corpora(paths, options);
                    const std::string at = "round " + std::to_string(round) + ", " + rule + ", " +
                                           std::to_string(threads) + " threads, blocks of " + std::to_string(block);
                    CHECK_THAT(as_map(counted.words) == expected, at + ": units");
                    CHECK_THAT(counted.lines == lines, at + ": lines");

                    // The same text in memory, cut after line feeds near every `block`
                    // bytes (a round of threads per few blocks: not for the tiniest).
                    if (block < 300) continue;
                    std::size_t from = 0;
                    const auto next_block = [&](std::string& text) {
                        if (from >= whole.size()) return false;
                        std::size_t to = whole.find('\n', std::min(whole.size() - 1, from + block - 1));
                        to = to == std::string::npos ? whole.size() : to + 1;
                        text.assign(whole, from, to - from);
                        from = to;
                        return true;
                    };
                    const training::CorpusCounts blocks = training::count_text_blocks(next_block, options);
                    CHECK_THAT(as_map(blocks.words) == expected, at + ": units of text blocks");
                    CHECK_THAT(blocks.lines == lines, at + ": lines of text blocks");
                }
            }
        }
    }
}

// Another unit is another CountingUnit: here whole lines, each counted once,
// which blocks must then never cut.
void count_whole_lines(std::string_view block, WordCounts& table) {
    for (std::size_t start = 0; start < block.size();) {
        const std::size_t end = block.find('\n', start);
        if (end > start) table.add(block.substr(start, end - start), 1);
        start = end + 1;
    }
}

void test_the_counting_unit_is_one_seam() {
    const training::CountingUnit lines{BlockEnds::line_feeds(), count_whole_lines};
    const std::string path = check::write_temp_file("counter_lines.txt", "a b\nc\na b\n\nlast one");
    for (const std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
        training::CountOptions options;
        options.threads = 2;
        options.block_size = block;
        options.unit = &lines;
        const training::CorpusCounts counted = training::count_corpora({path}, options);
        CHECK_EQ(as_map(counted.words), (std::map<std::string, uint64_t>{{"a b", 2}, {"c", 1}, {"last one", 1}}));
        CHECK_EQ(counted.lines, uint64_t{5});
    }
}

// An input that cannot be read says which, how and why; what() stays the
// fixed text of train_from_textfile.
void test_errors_name_the_path_and_the_reason() {
    const std::string missing = check::write_temp_file("counter_exists.txt", "a") + ".missing";
    using Failure = std::tuple<std::string, std::string, int>;
    for (const auto& [path, operation, error] : {Failure{missing, "open", ENOENT}, Failure{"/", "read", EISDIR}}) {
        bool thrown = false;
        try {
            training::count_corpora({path});
        } catch (const FileError& failure) {
            thrown = true;
            CHECK_EQ(std::string(failure.what()), std::string("Impossible to open file"));
            CHECK_EQ(failure.path(), path);
            CHECK_EQ(std::string(failure.operation()), operation);
            CHECK_EQ(failure.error(), error);
        }
        CHECK_THAT(thrown, "no FileError for " + path);
    }
}

}  // namespace

int main() {
    test_pieces_add_up();
    test_adding_counts();
    test_the_counter_gives_the_plain_counts();
    test_the_counting_unit_is_one_seam();
    test_errors_name_the_path_and_the_reason();
    return check::exit_code("text_counting_test");
}

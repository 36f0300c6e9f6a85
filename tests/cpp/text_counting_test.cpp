// Counting texts in pieces and merging the tables, against one plain count of
// the whole: how a corpus counted on several threads (or in shards) must add up.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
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

}  // namespace

int main() {
    test_pieces_add_up();
    test_adding_counts();
    return check::exit_code("text_counting_test");
}

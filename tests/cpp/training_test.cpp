// Training against plain recounts, on many random corpora, and the model-level
// guarantees that Python cannot see directly (the mode after a failed call).
#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "common/keyed_hash.hpp"
#include "model/tokenizer_model.hpp"
#include "training/corpus_reader.hpp"
#include "training/training.hpp"

using namespace quorvel;

namespace {

// ---- plain rules: the whole table recounted at every merge step

using Symbols = std::vector<std::string>;

std::vector<std::string> plain_bpe(const std::map<std::string, uint64_t>& counts, uint64_t vocab_size) {
    std::vector<std::string> vocab;
    TokenIndex index;
    seed_special_tokens(vocab, index);
    std::map<Symbols, uint64_t> table;  // ordered like the words, symbol by symbol
    for (const auto& [word, count] : counts) {
        Symbols symbols;
        for (char byte : word) symbols.emplace_back(1, byte);
        table[symbols] = count;
    }
    for (const auto& [symbols, count] : table) {
        for (const auto& symbol : symbols) add_token(vocab, index, symbol);
    }
    for (uint64_t steps = 0; vocab.size() < vocab_size && steps < training::kMaxMergeSteps && !table.empty();) {
        ++steps;
        std::map<std::pair<std::string, std::string>, uint64_t> pairs;  // in (left, right) byte order
        for (const auto& [symbols, count] : table) {
            for (std::size_t j = 1; j < symbols.size(); ++j) pairs[{symbols[j - 1], symbols[j]}] += count;
        }
        if (pairs.empty()) break;
        auto best = pairs.begin();
        for (auto it = pairs.begin(); it != pairs.end(); ++it) {
            if (it->second > best->second) best = it;  // first of the highest: smallest left, right
        }
        const auto [left, right] = best->first;
        add_token(vocab, index, left + right);
        std::map<Symbols, uint64_t> rewritten;
        for (const auto& [symbols, count] : table) {
            Symbols out;
            for (std::size_t j = 0; j < symbols.size();) {
                if (j + 1 < symbols.size() && symbols[j] == left && symbols[j + 1] == right) {
                    out.push_back(left + right);
                    j += 2;
                } else {
                    out.push_back(symbols[j++]);
                }
            }
            rewritten[out] = count;
        }
        table.swap(rewritten);
    }
    return vocab;
}

std::vector<std::string> plain_word(const std::map<std::string, uint64_t>& counts, uint64_t vocab_size) {
    std::vector<std::string> vocab;
    TokenIndex index;
    seed_special_tokens(vocab, index);
    std::vector<std::pair<std::string, uint64_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    uint64_t budget = vocab_size;
    for (const auto& [word, count] : ranked) {
        if (index.find(word) >= 0) continue;
        add_token(vocab, index, word);
        if (vocab_size != 0 && --budget == 0) break;
    }
    return vocab;
}

// ---- random corpora

std::string random_word(std::mt19937_64& rng) {
    static const std::vector<std::string> pieces = {"a", "b", "c", "ab", "ba", "\xc3\xa9", "\xe4\xb8\xad",
                                                    std::string(1, '\0'), "\xff", "<unk>", "<", "aaaa"};
    std::string word;
    const int parts = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < parts; ++i) word += pieces[rng() % pieces.size()];
    return word;
}

std::map<std::string, uint64_t> random_counts(std::mt19937_64& rng) {
    std::map<std::string, uint64_t> counts;
    const int distinct = static_cast<int>(rng() % 12);
    for (int i = 0; i < distinct; ++i) counts[random_word(rng)] += 1 + rng() % 4;
    return counts;
}

training::WordCounts as_word_counts(const std::map<std::string, uint64_t>& counts, std::mt19937_64& rng) {
    // Insert in a shuffled order: the result must not depend on it.
    std::vector<std::pair<std::string, uint64_t>> entries(counts.begin(), counts.end());
    std::shuffle(entries.begin(), entries.end(), rng);
    training::WordCounts words;
    for (const auto& [word, count] : entries) {
        for (uint64_t i = 0; i < count; ++i) words.add(word, 1);
    }
    return words;
}

void test_against_plain_rules() {
    std::mt19937_64 rng(20261211);
    const uint64_t sizes[] = {0, 4, 6, 8, 10, 12, 16, 20, 30, 50, 100, 1000};
    for (int round = 0; round < 3000; ++round) {
        const auto counts = random_counts(rng);
        const uint64_t vocab_size = sizes[rng() % std::size(sizes)];
        const auto expected = plain_bpe(counts, vocab_size);
        // Every hash table is keyed afresh: the result must not depend on the key.
        for (uint64_t key : {uint64_t{1}, uint64_t{0x9e3779b97f4a7c15}, rng()}) {
            set_hash_key_for_testing(key);
            std::vector<std::string> vocab;
            TokenIndex index;
            seed_special_tokens(vocab, index);
            training::learn_bpe_merges(as_word_counts(counts, rng), vocab_size, vocab, index);
            CHECK_THAT(vocab == expected, "BPE round " + std::to_string(round) + " key " + std::to_string(key));
        }
        {
            std::vector<std::string> vocab;
            TokenIndex index;
            seed_special_tokens(vocab, index);
            const auto words = as_word_counts(counts, rng);
            training::select_words(words, vocab_size, vocab, index);
            CHECK_THAT(vocab == plain_word(counts, vocab_size), "WORD round " + std::to_string(round));
        }
    }
}

// Shapes that stress the learner's bookkeeping, each small enough for the
// plain recount: long words and runs of one symbol (overlapping occurrences,
// merged greedily from the left), alternations (back-to-back occurrences),
// many words of equal count (ties broken by byte order to the very end), and
// words whose merges reach the same bytes by different pairs.
std::map<std::string, uint64_t> shaped_counts(std::mt19937_64& rng, int shape) {
    std::map<std::string, uint64_t> counts;
    auto random_string = [&](std::size_t length, const std::string& alphabet) {
        std::string word(length, ' ');
        for (char& c : word) c = alphabet[rng() % alphabet.size()];
        return word;
    };
    switch (shape) {
        case 0:  // runs of one byte of every length, with odd ones out
            for (int i = 0; i < 6; ++i) {
                counts[std::string(1 + rng() % 40, 'a') + random_string(rng() % 3, "ab") +
                       std::string(rng() % 30, 'a')] += 1 + rng() % 3;
            }
            break;
        case 1:  // one long word over a small alphabet
            counts[random_string(300 + rng() % 700, rng() % 2 ? "ab" : "acgt")] = 1;
            break;
        case 2:  // alternations and repeated patterns
            for (int i = 0; i < 5; ++i) {
                const std::string unit = random_string(1 + rng() % 3, "abc");
                std::string word;
                for (int r = static_cast<int>(rng() % 25); r >= 0; --r) word += unit;
                counts[word + random_string(rng() % 2, "abc")] += 1 + rng() % 2;
            }
            break;
        case 3:  // many distinct words, all of count 1 or 2: ties everywhere
            for (int i = 0; i < 60; ++i) counts[random_string(2 + rng() % 5, "abcdef\xc3\xa9")] = 1 + (i % 7 == 0);
            break;
        default:  // a mix, with byte values across the whole range
            for (int i = 0; i < 8; ++i) {
                counts[random_string(2 + rng() % 60, std::string("\0\x01\x7f\x80\xfe\xff", 6))] += 1 + rng() % 5;
            }
            break;
    }
    return counts;
}

void test_shapes_against_plain_rules() {
    std::mt19937_64 rng(31337);
    const uint64_t sizes[] = {20, 60, 200, 2000};
    for (int round = 0; round < 400; ++round) {
        const int shape = round % 5;
        const auto counts = shaped_counts(rng, shape);
        const uint64_t vocab_size = sizes[rng() % std::size(sizes)];
        const auto expected = plain_bpe(counts, vocab_size);
        set_hash_key_for_testing(rng());
        std::vector<std::string> vocab;
        TokenIndex index;
        seed_special_tokens(vocab, index);
        training::learn_bpe_merges(as_word_counts(counts, rng), vocab_size, vocab, index);
        CHECK_THAT(vocab == expected, "BPE shape " + std::to_string(shape) + " round " + std::to_string(round));
    }
}

// ---- corpus reading

void test_counting() {
    std::mt19937_64 rng(7);
    static const char* gaps[] = {" ", "\n", "\r\n", "\t", "\x0b", "\x0c", "  \n\n"};
    for (int round = 0; round < 200; ++round) {
        std::string corpus;
        std::map<std::string, uint64_t> expected;
        const int words = static_cast<int>(rng() % 50);
        for (int i = 0; i < words; ++i) {
            const std::string word = random_word(rng);
            ++expected[word];
            corpus += word;
            corpus += gaps[rng() % std::size(gaps)];
        }
        uint64_t lines = 0;
        for (char byte : corpus) lines += byte == '\n';
        if (!corpus.empty() && corpus.back() != '\n') ++lines;
        const auto counted = training::count_corpus(check::write_temp_file("training_test_count.txt", corpus));
        std::map<std::string, uint64_t> got;
        counted.words.for_each([&](std::string_view word, uint64_t count) { got[std::string(word)] = count; });
        CHECK_THAT(got == expected, "counting round " + std::to_string(round));
        CHECK_THAT(counted.lines == lines, "line count round " + std::to_string(round));
    }
}

// ---- what a failed call leaves behind

template <typename Error, typename Call>
bool throws(Call call) {
    try {
        call();
    } catch (const Error&) {
        return true;
    }
    return false;
}

void test_failures_keep_the_mode() {
    TokenizerModel model;
    const std::string corpus = check::write_temp_file("training_test_model.txt", "ab ab c\n");
    model.train_from_textfile(corpus, 0, {}, TokenizerMode::WORD);
    const auto vocab = model.get_vocab();
    CHECK_THAT(throws<std::runtime_error>([&] { model.train_from_textfile("/no/such/corpus", 100, {}, TokenizerMode::BPE); }),
          "missing corpus throws");
    CHECK_THAT(throws<std::invalid_argument>([&] { model.train_from_textfile(corpus, 100, {""}, TokenizerMode::BPE); }),
          "empty symbol throws");
    CHECK_THAT(throws<std::invalid_argument>([&] {
              model.train_from_textfile(corpus, 100, {}, static_cast<TokenizerMode>(7));
          }),
          "mode 7 throws");
    CHECK_THAT(model.vocabulary()->mode == TokenizerMode::WORD && model.get_vocab() == vocab &&
              model.vocabulary()->unk_id == 1,
          "failed calls change nothing");
    model.train_from_textfile(corpus, 100, {}, TokenizerMode::BPE);
    CHECK_THAT(model.vocabulary()->mode == TokenizerMode::BPE && model.get_token_size() == 4 + 3 + 1,
          "BPE training stores the mode");
}

}  // namespace

int main() {
    test_against_plain_rules();
    test_shapes_against_plain_rules();
    test_counting();
    test_failures_keep_the_mode();
    return check::exit_code("training_test");
}

// Training against the plain rules (plain_rules.hpp) on many random corpora:
// the learners on counted words, corpus counting, and whole training calls;
// and what a failed call leaves behind, the mode included.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "common/keyed_hash.hpp"
#include "model/tokenizer_model.hpp"
#include "plain_rules.hpp"
#include "training/corpus_reader.hpp"
#include "training/pretokenize.hpp"
#include "training/training.hpp"

using namespace quorvel;

namespace {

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

// A learner's result on counted words: the special tokens, then what it appends.
std::vector<std::string> learned_bpe(const std::map<std::string, uint64_t>& counts, uint64_t vocab_size,
                                     std::mt19937_64& rng, unsigned threads) {
    std::vector<std::string> vocab;
    TokenIndex index;
    seed_special_tokens(vocab, index);
    training::learn_bpe_merges(as_word_counts(counts, rng), vocab_size, vocab, index, {}, {}, threads);
    return vocab;
}

std::vector<std::string> selected_words(const std::map<std::string, uint64_t>& counts, uint64_t vocab_size,
                                        std::mt19937_64& rng) {
    std::vector<std::string> vocab;
    TokenIndex index;
    seed_special_tokens(vocab, index);
    training::select_words(as_word_counts(counts, rng), vocab_size, vocab, index);
    return vocab;
}

void test_learners_against_plain_rules() {
    std::mt19937_64 rng(20261211);
    const uint64_t sizes[] = {0, 4, 6, 8, 10, 12, 16, 20, 30, 50, 100, 1000};
    for (int round = 0; round < 3000; ++round) {
        const check::Context context("learners, round " + std::to_string(round));
        const auto counts = random_counts(rng);
        const uint64_t vocab_size = sizes[rng() % std::size(sizes)];
        const auto expected = plain::train_bpe(counts, vocab_size);
        // Every hash table is keyed afresh, and the learner's passes run on
        // 1 to 3 threads: the result must depend on neither.
        const uint64_t keys[] = {uint64_t{1}, uint64_t{0x9e3779b97f4a7c15}, rng()};
        for (unsigned threads = 1; threads <= 3; ++threads) {
            const uint64_t key = keys[threads - 1];
            const check::Context key_context("hash key " + std::to_string(key) + ", " + std::to_string(threads) +
                                             " threads");
            set_hash_key_for_testing(key);
            CHECK_EQ(learned_bpe(counts, vocab_size, rng, threads), expected);
        }
        CHECK_EQ(selected_words(counts, vocab_size, rng), plain::train_word(counts, vocab_size));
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
        const check::Context context("shape " + std::to_string(shape) + ", round " + std::to_string(round) + ", " +
                                     std::to_string(1 + round % 3) + " threads");
        const auto counts = shaped_counts(rng, shape);
        const uint64_t vocab_size = sizes[rng() % std::size(sizes)];
        set_hash_key_for_testing(rng());
        CHECK_EQ(learned_bpe(counts, vocab_size, rng, 1 + round % 3), plain::train_bpe(counts, vocab_size));
    }
}

// ---- corpus reading

// Words of random pieces between random runs of separators.
std::string random_corpus(std::mt19937_64& rng, const std::vector<std::string>& words,
                          const std::vector<std::string>& gaps, int most_words) {
    std::string corpus;
    for (int i = static_cast<int>(rng() % (most_words + 1)); i > 0; --i) {
        corpus += words[rng() % words.size()];
        corpus += gaps[rng() % gaps.size()];
    }
    if (rng() % 2 == 0 && !corpus.empty()) corpus.pop_back();  // sometimes no final separator
    return corpus;
}

void test_counting() {
    std::mt19937_64 rng(7);
    const std::vector<std::string> gaps = {" ", "\n", "\r\n", "\t", "\x0b", "\x0c", "  \n\n"};
    for (int round = 0; round < 200; ++round) {
        const check::Context context("counting, round " + std::to_string(round));
        std::vector<std::string> words;
        for (int i = 0; i < 20; ++i) words.push_back(random_word(rng));
        const std::string corpus = random_corpus(rng, words, gaps, 50);
        const auto counted = training::count_corpus(check::write_temp_file("training_test_count.txt", corpus));
        std::map<std::string, uint64_t> got;
        counted.words.for_each([&](std::string_view word, uint64_t count) { got[std::string(word)] = count; });
        CHECK_EQ(got, plain::count_words(corpus));
        CHECK_EQ(counted.lines, plain::count_lines(corpus));
    }
}

// ---- whole training calls

// Sends the process's standard output to /dev/null while it lives: BPE
// training prints two progress lines per call, which would bury a failure's
// report under hundreds of them.
class QuietStdout {
public:
    QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// A corpus file through train_from_textfile, with user-defined symbols, in
// both modes: the reading, the counting, the learning and the symbols together.
// Words repeat (so counts differ) and hold multibyte characters, 0x00, special
// tokens and long runs; separators come in every kind and run.
void test_training_calls_against_plain_rules() {
    std::mt19937_64 rng(4711);
    std::string long_piece;
    for (int i = 0; i < 30; ++i) long_piece += "ab";
    const std::vector<std::string> pieces = {"a", "b", "ab", "ba", "c", "\xc3\xa9", "\xd0\xb6", "\xe4\xb8\xad",
                                             std::string(1, '\0'), "\x7f", "\xc3\xbc", long_piece, "<unk>", "<", ">"};
    const std::vector<std::string> gaps = {" ", " ", " ", "\n", "\r\n", "\t", "  ", "\x0b", "\x0c", "\r"};
    const std::vector<std::string> symbol_choices = {"<unk>", "x", "ab", "New York", "\xc3\xa9", "ba", "zz"};
    const uint64_t sizes[] = {0, 1, 2, 5, 10, 15, 20, 30, 60, 1000};
    const std::string path = check::write_temp_file("training_test_calls.txt", "");
    const QuietStdout quiet;
    TokenizerModel model;
    for (int round = 0; round < 400; ++round) {
        std::vector<std::string> words(1 + rng() % 8);
        for (std::string& word : words) {
            for (int parts = 1 + static_cast<int>(rng() % 4); parts > 0; --parts) word += pieces[rng() % pieces.size()];
        }
        const std::string corpus = random_corpus(rng, words, gaps, 40);
        check::write_temp_file("training_test_calls.txt", corpus);
        std::vector<std::string> symbols(rng() % 4);
        for (std::string& symbol : symbols) symbol = symbol_choices[rng() % symbol_choices.size()];
        const uint64_t vocab_size = sizes[rng() % std::size(sizes)];
        for (const auto& [mode, plain_mode] : {std::pair{TokenizerMode::WORD, plain::Mode::WORD},
                                               std::pair{TokenizerMode::BPE, plain::Mode::BPE}}) {
            const check::Context context("training call, round " + std::to_string(round) + ", " +
                                         (mode == TokenizerMode::WORD ? "WORD" : "BPE"));
            model.train_from_textfile(path, vocab_size, symbols, mode);
            CHECK_EQ(model.get_vocab(), plain::train(corpus, vocab_size, symbols, plain_mode));
        }
    }
}

// ---- pieces that keep their whitespace, and superwords

// The units of `corpus` as the core cuts them for `rule`, counted.
training::WordCounts core_units(std::string_view corpus, plain::Pretokenize rule) {
    training::WordCounts units;
    const auto add = [&](std::string_view unit) { units.add(unit, 1); };
    for (const std::string& line : plain::lines_of(corpus)) {
        if (rule == plain::Pretokenize::superwords) {
            training::for_each_nonempty_line(line, add);
        } else {
            training::for_each_leading_space_piece(line, add);
        }
    }
    return units;
}

// Random corpora rich in whitespace (runs of spaces and tabs, "\r" before
// line feeds, lines of whitespace alone), cut and learned by both rules.
void test_pieces_and_superwords_against_plain_rules() {
    std::mt19937_64 rng(2025);
    const std::vector<std::string> pieces = {"a", "b", "ab", "ba", "c", "\xc3\xa9", "the", "<unk>", "aaaa", "x"};
    const std::vector<std::string> gaps = {" ", " ", " ", "  ", "   ", "\t", " \t", "\n", "\r\n", "\n    ", "\n\t",
                                           "\x0b", "\r", " \n", "\n\n"};
    const uint64_t sizes[] = {0, 5, 10, 20, 30, 45, 60, 100, 300};
    for (int round = 0; round < 400; ++round) {
        std::vector<std::string> words(1 + rng() % 8);
        for (std::string& word : words) {
            for (int parts = 1 + static_cast<int>(rng() % 3); parts > 0; --parts) word += pieces[rng() % pieces.size()];
        }
        const std::string corpus = random_corpus(rng, words, gaps, 60);
        const uint64_t vocab_size = sizes[rng() % std::size(sizes)];
        const std::vector<std::string> symbols = rng() % 3 == 0 ? std::vector<std::string>{"<nl>", "the"}
                                                                : std::vector<std::string>{};
        for (const auto& [rule, plain_rule] :
             {std::pair{training::Pretokenize::kLeadingSpace, plain::Pretokenize::leading_space},
              std::pair{training::Pretokenize::kSuperwords, plain::Pretokenize::superwords}}) {
            const auto expected = plain::train(corpus, vocab_size, symbols, plain::Mode::BPE, plain_rule);
            // The learning runs some of its passes on its threads, and
            // superwords tally how greedy matching uses their entries on them.
            for (const unsigned threads : {1U, 2U, 5U}) {
                const check::Context context("pieces, round " + std::to_string(round) + ", " +
                                             std::string(training::pretokenize_name(rule)) + ", " +
                                             std::to_string(threads) + " threads");
                const auto learned = training::learn_vocabulary(core_units(corpus, plain_rule), vocab_size, symbols,
                                                                TokenizerMode::BPE, {}, {}, rule, threads);
                CHECK_EQ(learned->tokens, expected);
            }
        }
    }
}

// Every piece of a line, put back together, is the line; superwords learned
// on some lines encode and decode any line of their bytes back to itself.
void test_pieces_keep_every_byte() {
    std::mt19937_64 rng(99);
    const std::string alphabet = "ab \t\r\x0b\x0c\xc3\xa9.";
    for (int round = 0; round < 300; ++round) {
        std::string line;
        for (int i = static_cast<int>(rng() % 30); i > 0; --i) line += alphabet[rng() % alphabet.size()];
        std::string joined;
        training::for_each_leading_space_piece(line, [&](std::string_view piece) {
            CHECK(!piece.empty());
            joined += piece;
        });
        CHECK_EQ(joined, line);
        CHECK_EQ(plain::pieces_of(line), [&] {
            std::vector<std::string> core;
            training::for_each_leading_space_piece(line, [&](std::string_view piece) { core.emplace_back(piece); });
            return core;
        }());
    }
}

// ---- what a failed call leaves behind

void test_failures_keep_the_mode() {
    const QuietStdout quiet;  // a BPE training that fails may print its first line
    TokenizerModel model;
    const std::string corpus = check::write_temp_file("training_test_model.txt", "ab ab c\n");
    model.train_from_textfile(corpus, 0, {}, TokenizerMode::WORD);
    const auto vocab = model.get_vocab();
    CHECK_THROWS(model.train_from_textfile("/no/such/corpus", 100, {}, TokenizerMode::BPE), std::runtime_error,
                 "Impossible to open file");
    CHECK_THROWS(model.train_from_textfile(corpus, 100, {""}, TokenizerMode::BPE), std::invalid_argument,
                 "User-defined symbol must not be empty: ''");
    CHECK_THROWS(model.train_from_textfile(corpus, 100, {}, static_cast<TokenizerMode>(7)), std::invalid_argument,
                 "Tokenizer mode must be WORD or BPE, not 7");
    CHECK_THROWS(training::check_arguments({}, TokenizerMode::WORD, training::Pretokenize::kSuperwords),
                 std::invalid_argument,
                 "WORD mode cuts text at whitespace, so it trains only with pretokenize 'whitespace', not superwords");
    // Nothing changed: still WORD, the same entries, the same unknown id.
    CHECK(model.vocabulary()->mode == TokenizerMode::WORD);
    CHECK_EQ(model.get_vocab(), vocab);
    CHECK_EQ(model.vocabulary()->unk_id, 1);
    model.train_from_textfile(corpus, 100, {}, TokenizerMode::BPE);
    CHECK(model.vocabulary()->mode == TokenizerMode::BPE);
    CHECK_EQ(model.get_token_size(), 4 + 3 + 1);
}

}  // namespace

int main() {
    test_learners_against_plain_rules();
    test_shapes_against_plain_rules();
    test_counting();
    test_training_calls_against_plain_rules();
    test_pieces_and_superwords_against_plain_rules();
    test_pieces_keep_every_byte();
    test_failures_keep_the_mode();
    return check::exit_code("training_test");
}

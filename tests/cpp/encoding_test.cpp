// Encoding and decoding on the core, with vocabularies set directly on the
// model's fields (including entries no vocabulary file can hold: empty ones
// and ones with a line feed), and the prefix index against a plain search.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/keyed_hash.hpp"
#include "model/prefix_index.hpp"
#include "model/tokenizer_model.hpp"
#include "common/whitespace.hpp"

using quorvel::PrefixIndex;
using quorvel::TokenizerMode;
using quorvel::TokenizerModel;
using quorvel::Vocabulary;

namespace {

int failures = 0;

template <typename T>
void expect_eq(const T& actual, const T& expected, const char* what, int line) {
    if (actual == expected) return;
    ++failures;
    std::fprintf(stderr, "line %d: %s: unexpected result\n", line, what);
}
#define EXPECT_EQ(actual, expected) expect_eq((actual), (expected), #actual, __LINE__)

using Ids = std::vector<int32_t>;
using Tokens = std::vector<std::string>;

// Installs `tokens` as the vocabulary the way loading does: every position is
// an entry, a repeated token's index entry holds its last position.
void set_vocabulary(TokenizerModel& model, const Tokens& tokens, TokenizerMode mode) {
    model.install(std::make_shared<const Vocabulary>(tokens, mode));
}

// The greedy rule as stated: at each position try every candidate from the
// whole rest of the text down to one byte; an unmatched position costs one byte.
// Returns the ids; `tokens`, when given, receives the matched bytes or "<unk>".
Ids plain_greedy_ids(TokenizerModel& model, std::string_view text, Tokens* tokens = nullptr) {
    const std::shared_ptr<const Vocabulary> vocabulary = model.vocabulary();
    Ids ids;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = text.size() - pos;
        int32_t id = -1;
        for (; length > 0; --length) {
            id = vocabulary->find(text.substr(pos, length));
            if (id >= 0) break;
        }
        ids.push_back(id >= 0 ? id : vocabulary->unk_id);
        if (tokens != nullptr) tokens->emplace_back(id >= 0 ? text.substr(pos, length) : "<unk>");
        pos += length > 0 ? length : 1;
    }
    return ids;
}

void test_word_mode() {
    TokenizerModel model;
    set_vocabulary(model, {"<pad>", "<unk>", "<sos>", "<eos>", "hello"}, TokenizerMode::WORD);
    EXPECT_EQ(model.encode_as_ids("  hello \t world\n"), (Ids{4, 1}));
    EXPECT_EQ(model.encode_as_tokens("  hello \t world\n"), (Tokens{"hello", "<unk>"}));
    EXPECT_EQ(model.encode_as_ids(""), Ids{});
    EXPECT_EQ(model.encode_as_ids(" \t\n\v\f\r"), Ids{});
    EXPECT_EQ(model.encode_as_ids("<sos> hello"), (Ids{2, 4}));
    // A no-break space and 0x00 are word bytes.
    EXPECT_EQ(model.encode_as_tokens("a\xc2\xa0" "b"), Tokens{"<unk>"});
    EXPECT_EQ(model.encode_as_ids(std::string_view("hello\0hello", 11)), Ids{1});

    set_vocabulary(model, {"hello", "a", "hello"}, TokenizerMode::WORD);
    EXPECT_EQ(model.encode_as_ids("hello x a"), (Ids{2, -1, 1}));
    EXPECT_EQ(model.encode_as_tokens("hello x a"), (Tokens{"hello", "<unk>", "a"}));
}

void test_bpe_mode() {
    TokenizerModel model;
    set_vocabulary(model, {"<pad>", "<unk>", "<sos>", "<eos>", "a", "ab", "abc"}, TokenizerMode::BPE);
    EXPECT_EQ(model.encode_as_ids("abcab"), (Ids{6, 5}));
    EXPECT_EQ(model.encode_as_ids("abd"), (Ids{5, 1}));
    EXPECT_EQ(model.encode_as_tokens("abd"), (Tokens{"ab", "<unk>"}));
    EXPECT_EQ(model.encode_as_ids("<eos>"), Ids{3});
    EXPECT_EQ(model.encode_as_ids(""), Ids{});

    set_vocabulary(model, {"x", "xy", "yz"}, TokenizerMode::BPE);
    EXPECT_EQ(model.encode_as_ids("xyz"), (Ids{1, -1}));
    EXPECT_EQ(model.encode_as_tokens("xyz"), (Tokens{"xy", "<unk>"}));

    // Empty entries never match; entries with separators and line feeds match across them.
    set_vocabulary(model, {"", "a", "b", "a b", "\n\n"}, TokenizerMode::BPE);
    EXPECT_EQ(model.encode_as_ids("a b\n\n\na  b"), (Ids{3, 4, -1, 1, -1, -1, 2}));
    // A three-byte character none of whose bytes begins an entry: three unknowns.
    EXPECT_EQ(model.encode_as_tokens("\xe2\x82\xac"), (Tokens{"<unk>", "<unk>", "<unk>"}));

    // Repeated entries resolve to their last position; 0x00 is an ordinary byte.
    set_vocabulary(model, {"ab", std::string("\0", 1), "ab", "b"}, TokenizerMode::BPE);
    EXPECT_EQ(model.encode_as_ids(std::string_view("ab\0b", 4)), (Ids{2, 1, 3}));

    // An empty vocabulary matches nothing.
    set_vocabulary(model, {}, TokenizerMode::BPE);
    EXPECT_EQ(model.encode_as_ids("ab"), (Ids{-1, -1}));
}

void test_new_model() {
    // A new model is in WORD mode with the special tokens as its words.
    TokenizerModel model;
    EXPECT_EQ(model.encode_as_ids("<sos> x <eos>"), (Ids{2, 1, 3}));
    EXPECT_EQ(model.encode_as_ids("<sos>x<eos>"), (Ids{1}));
}

void test_decoding() {
    TokenizerModel model;
    set_vocabulary(model, {"<pad>", "<unk>", "<sos>", "<eos>", "hello", "world", "", "hel", "lo"},
                   TokenizerMode::WORD);
    EXPECT_EQ(model.decode_ids({4, 5}), std::string("hello world"));
    EXPECT_EQ(model.decode_ids({-1, 9}), std::string("<unk> <unk>"));
    EXPECT_EQ(model.decode_ids({}), std::string());
    // The space depends on the text so far: a leading empty piece adds none.
    EXPECT_EQ(model.decode_ids({6, 4, 6, 5, 6}), std::string("hello  world "));
    EXPECT_EQ(model.decode_tokens({"hello", "zzz"}), std::string("hello <unk>"));
    EXPECT_EQ(model.decode_tokens({"<pad>", "<eos>"}), std::string("<pad> <eos>"));

    set_vocabulary(model, model.get_vocab(), TokenizerMode::BPE);
    EXPECT_EQ(model.decode_ids({7, 8}), std::string("hello"));
    EXPECT_EQ(model.decode_ids({-1, 9}), std::string("<unk><unk>"));
    EXPECT_EQ(model.decode_tokens({"hel", "x", "lo"}), std::string("hel<unk>lo"));

    // Unknown pieces are the literal, also without "<unk>" in the vocabulary.
    set_vocabulary(model, {"a"}, TokenizerMode::WORD);
    EXPECT_EQ(model.decode_ids({0, 1}), std::string("a <unk>"));
}

void test_whitespace() {
    for (int byte = 0; byte < 256; ++byte) {
        const bool expected = byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
        EXPECT_EQ(quorvel::is_separator(static_cast<unsigned char>(byte)), expected);
    }
    std::vector<std::string> words;
    quorvel::for_each_word("\r\n a\tbb \x0b\x0c c\xc2\xa0" "d ", [&](std::string_view w) { words.emplace_back(w); });
    EXPECT_EQ(words, (Tokens{"a", "bb", "c\xc2\xa0" "d"}));

    // Random texts of every length around the scan's 64-byte blocks, against a
    // byte-by-byte split.
    std::mt19937 random(4242);
    const std::string bytes("a \t\n\v\f\r\0\x08\x0e\x1f\x21\xa0\x8a\x89\xff", 16);
    for (int round = 0; round < 5000; ++round) {
        std::string text(random() % (round % 3 ? 40 : 300), ' ');
        for (char& c : text) c = bytes[random() % (round % 2 ? 4 : bytes.size())];
        Tokens expected;
        std::string word;
        for (char c : text) {
            if (quorvel::is_separator(static_cast<unsigned char>(c))) {
                if (!word.empty()) expected.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        if (!word.empty()) expected.push_back(word);
        Tokens actual;
        // A view into a larger buffer: the scan must stop at the view's end.
        const std::string padded = text + "xyz";
        quorvel::for_each_word(std::string_view(padded.data(), text.size()),
                               [&](std::string_view w) { actual.emplace_back(w); });
        EXPECT_EQ(actual, expected);
    }
}

// Random vocabularies over a small alphabet (so entries share prefixes and
// texts match often), against the plain greedy search.
void test_random_against_plain_greedy() {
    std::mt19937 random(12345);
    const std::string alphabet("ab \n\0\xc3\xa9", 7);
    auto random_string = [&](std::size_t max_length) {
        std::string s(random() % (max_length + 1), ' ');
        for (char& c : s) c = alphabet[random() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        Tokens tokens;
        const std::size_t size = random() % 40;
        for (std::size_t i = 0; i < size; ++i) tokens.push_back(random_string(6));
        if (round % 2 == 0) tokens.push_back("<unk>");
        TokenizerModel model;
        set_vocabulary(model, tokens, TokenizerMode::BPE);
        for (int text_round = 0; text_round < 10; ++text_round) {
            const std::string text = random_string(60);
            Tokens tokens;
            EXPECT_EQ(model.encode_as_ids(text), plain_greedy_ids(model, text, &tokens));
            EXPECT_EQ(model.encode_as_tokens(text), tokens);
        }
    }
}

// A large vocabulary over all 256 bytes: every entry must be found whole.
void test_large_vocabulary() {
    std::mt19937 random(777);
    Tokens tokens;
    for (int byte = 0; byte < 256; ++byte) tokens.emplace_back(1, static_cast<char>(byte));
    for (int i = 0; i < 20000; ++i) {
        std::string s(1 + random() % 12, ' ');
        for (char& c : s) c = static_cast<char>(random() % (i % 3 == 0 ? 256 : 8) + (i % 3 == 0 ? 0 : 'a'));
        tokens.push_back(s);
    }
    tokens.push_back(std::string(1024, 'q'));
    TokenizerModel model;
    set_vocabulary(model, tokens, TokenizerMode::BPE);
    const std::shared_ptr<const Vocabulary> vocabulary = model.vocabulary();
    vocabulary->index.for_each([&](std::string_view token, int32_t id) {
        const PrefixIndex::Match match = vocabulary->prefix_index.longest_prefix(token);
        EXPECT_EQ(match.length, token.size());
        EXPECT_EQ(match.id, id);
    });
    std::string text;
    for (int i = 0; i < 200; ++i) text += tokens[random() % tokens.size()];
    EXPECT_EQ(model.encode_as_ids(text), plain_greedy_ids(model, text));
}

// The token index against std::map, for keys of every length around the
// eight bytes held in a slot (the empty key included), near misses, keys
// given new ids, growth from empty and from a reserved size, and swapping;
// under several hash keys, since the key changes every slot.
void test_token_index_under_current_key();
void test_token_index() {
    for (const uint64_t key : {uint64_t{0}, uint64_t{1}, uint64_t{0x5bd1e9955bd1e995}}) {
        quorvel::set_hash_key_for_testing(key);
        test_token_index_under_current_key();
    }
}

// Encoding does not depend on the hash key: the same vocabulary and texts give
// the same ids and tokens whatever key the index was built with.
void test_encoding_ignores_hash_key() {
    std::mt19937 random(4242);
    Tokens tokens = {"<pad>", "<unk>", "the", "th", "e", "a", "cat", "\xc3\xa9", "ab", "abc", "b", "c"};
    for (int i = 0; i < 2000; ++i) {
        std::string s(1 + random() % 10, ' ');
        for (char& c : s) c = "abcth\xc3\xa9"[random() % 7];
        tokens.push_back(s);
    }
    std::string text;
    for (int i = 0; i < 3000; ++i) text += tokens[random() % tokens.size()] + (i % 3 ? " " : "");
    for (const TokenizerMode mode : {TokenizerMode::WORD, TokenizerMode::BPE}) {
        Ids first_ids;
        Tokens first_tokens;
        for (const uint64_t key : {uint64_t{7}, uint64_t{0xdeadbeefcafef00d}, uint64_t{~0ull}}) {
            quorvel::set_hash_key_for_testing(key);
            TokenizerModel model;
            set_vocabulary(model, tokens, mode);
            const Ids ids = model.encode_as_ids(text);
            const Tokens units = model.encode_as_tokens(text);
            if (first_ids.empty()) {
                first_ids = ids;
                first_tokens = units;
            }
            EXPECT_EQ(ids, first_ids);
            EXPECT_EQ(units, first_tokens);
        }
    }
}

void test_token_index_under_current_key() {
    std::mt19937 random(99);
    auto random_key = [&] {
        std::string s(random() % 20, ' ');
        for (char& c : s) c = "ab\0\xff"[random() % 4];
        return s;
    };
    for (const std::size_t reserved : {std::size_t{0}, std::size_t{5000}}) {
        quorvel::TokenIndex index;
        index.reserve(reserved);
        std::map<std::string, int32_t> expected_ids;
        for (int i = 0; i < 3000; ++i) {
            const std::string key = random_key();
            if (i % 2 == 0) {
                EXPECT_EQ(index.insert(key, i), expected_ids.emplace(key, i).second);
            } else {
                index.insert_or_assign(key, i);
                expected_ids[key] = i;
            }
        }
        EXPECT_EQ(index.size(), expected_ids.size());
        std::map<std::string, int32_t> visited;
        index.for_each([&](std::string_view key, int32_t id) { visited.emplace(std::string(key), id); });
        EXPECT_EQ(visited, expected_ids);
        for (int i = 0; i < 20000; ++i) {
            const std::string word = random_key();
            const auto found = expected_ids.find(word);
            const int32_t expected = found == expected_ids.end() ? -1 : found->second;
            EXPECT_EQ(index.find(word), expected);
            // A word inside a longer text may load bytes past its end, which must not matter.
            const std::string text = word + "ab\xff\0bbbbbbbbb";
            const std::string_view view(text.data(), word.size());
            EXPECT_EQ(index.find(view, index.probe(view, text.data() + text.size())), expected);
        }
        quorvel::TokenIndex other;
        other.swap(index);
        EXPECT_EQ(index.find("a"), -1);
        EXPECT_EQ(index.size(), std::size_t{0});
        EXPECT_EQ(other.size(), expected_ids.size());
        other.clear();
        EXPECT_EQ(other.find(""), -1);
        EXPECT_EQ(other.empty(), true);
    }
    EXPECT_EQ(quorvel::TokenIndex().find("a"), -1);
}

}  // namespace

int main() {
    test_word_mode();
    test_bpe_mode();
    test_new_model();
    test_decoding();
    test_whitespace();
    test_token_index();
    test_encoding_ignores_hash_key();
    test_random_against_plain_greedy();
    test_large_vocabulary();
    if (failures > 0) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    std::puts("encoding_test: all checks passed");
    return 0;
}

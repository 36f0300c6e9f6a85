// Encoding and decoding on the core, with vocabularies set directly on the
// model's fields (including entries no vocabulary file can hold: empty ones
// and ones with a line feed), and the prefix index against a plain search.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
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
// With `longest`, candidates start at that many bytes instead of the whole
// rest, which changes nothing when no entry is longer.
Ids plain_greedy_ids(TokenizerModel& model, std::string_view text, Tokens* tokens = nullptr,
                     std::size_t longest = std::string_view::npos) {
    const std::shared_ptr<const Vocabulary> vocabulary = model.vocabulary();
    Ids ids;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = std::min(text.size() - pos, longest);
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

// A large vocabulary over all 256 bytes: every entry, as a text of its own,
// is one unit, the entry itself.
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
        EXPECT_EQ(model.encode_as_ids(token), Ids{id});
    });
    std::string text;
    for (int i = 0; i < 200; ++i) text += tokens[random() % tokens.size()];
    EXPECT_EQ(model.encode_as_ids(text), plain_greedy_ids(model, text));
}

// Vocabularies built to exercise the failure links and pops of the prefix
// index, against the plain greedy search: long entries that share prefixes
// with each other and with the text, entries that are prefixes and suffixes
// of one another, bytes no entry holds, repeated entries, vocabularies with
// next to nothing in them, and many small random alphabets.
class StressCase {
public:
    explicit StressCase(uint32_t seed) : random_(seed) {}

    std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }
    bool chance(int percent) { return static_cast<int>(below(100)) < percent; }

    // A random alphabet of one to four byte values out of all 256.
    std::string small_alphabet() {
        std::string alphabet;
        const std::size_t size = 1 + below(4);
        while (alphabet.size() < size) {
            const char byte = static_cast<char>(below(256));
            if (alphabet.find(byte) == std::string::npos) alphabet += byte;
        }
        return alphabet;
    }

    std::string string_over(const std::string& alphabet, std::size_t length) {
        std::string s(length, ' ');
        for (char& c : s) c = alphabet[below(alphabet.size())];
        return s;
    }

    // A random piece of `s` (possibly empty, possibly all of it).
    std::string piece_of(const std::string& s) {
        const std::size_t begin = below(s.size() + 1);
        return s.substr(begin, below(s.size() - begin + 1));
    }

    // Texts built from the vocabulary's own material: entries whole and cut
    // short, pieces of the long strings the entries came from, and other bytes.
    std::string text_from(const Tokens& tokens, const std::vector<std::string>& sources,
                          const std::string& other_bytes, std::size_t target) {
        std::string text;
        while (text.size() < target) {
            const std::size_t kind = below(10);
            if (kind < 3 && !tokens.empty()) {
                text += tokens[below(tokens.size())];
            } else if (kind < 5 && !tokens.empty()) {
                const std::string& token = tokens[below(tokens.size())];
                text += token.substr(0, below(token.size() + 1));
            } else if (kind < 8 && !sources.empty()) {
                text += piece_of(sources[below(sources.size())]);
            } else {
                text += string_over(other_bytes, 1 + below(3));
            }
        }
        return text;
    }

private:
    std::mt19937 random_;
};

struct StressVocabulary {
    Tokens tokens;
    std::vector<std::string> sources;  // long strings the entries were cut from
    std::string text_bytes;            // bytes texts are made of besides the sources
};

using StressMaker = std::function<StressVocabulary(StressCase&)>;

// Long entries sharing a prefix: prefixes of one long string, some of them
// with a different last byte, and a few single bytes.
StressVocabulary long_shared_prefixes(StressCase& r) {
    StressVocabulary v;
    const std::string alphabet = r.chance(50) ? std::string("ab") : r.small_alphabet();
    const std::string spine = r.string_over(alphabet, 20 + r.below(180));
    v.sources = {spine};
    for (std::size_t i = 0, n = 2 + r.below(10); i < n; ++i) {
        std::string entry = spine.substr(0, 1 + r.below(spine.size()));
        if (r.chance(40)) entry.back() = static_cast<char>(r.below(256));
        v.tokens.push_back(entry);
    }
    for (std::size_t i = 0, n = r.below(3); i < n; ++i) v.tokens.emplace_back(1, alphabet[r.below(alphabet.size())]);
    v.text_bytes = alphabet + "z";
    return v;
}

// Entries that are prefixes and suffixes of one another: pieces of a short
// word and of the word twice over, so that what remains after one entry
// begins another.
StressVocabulary prefixes_and_suffixes(StressCase& r) {
    StressVocabulary v;
    const std::string alphabet = r.small_alphabet();
    const std::string word = r.string_over(alphabet, 2 + r.below(10));
    const std::string twice = word + word;
    v.sources = {twice + word, word};
    for (std::size_t i = 0, n = 2 + r.below(12); i < n; ++i) {
        const std::size_t length = 1 + r.below(twice.size());
        v.tokens.push_back(r.chance(50) ? twice.substr(0, length) : twice.substr(twice.size() - length));
    }
    if (r.chance(30)) v.tokens.push_back(r.piece_of(twice));
    v.text_bytes = alphabet;
    return v;
}

// Runs of one byte: entries of many lengths, some ending in another byte,
// against texts that are mostly long runs.
StressVocabulary runs_of_one_byte(StressCase& r) {
    StressVocabulary v;
    const char a = static_cast<char>(r.below(256));
    const char b = static_cast<char>(a + 1);
    for (std::size_t i = 0, n = 1 + r.below(6); i < n; ++i) {
        std::string entry(1 + r.below(r.chance(30) ? 120 : 12), a);
        if (r.chance(50)) entry += b;
        v.tokens.push_back(entry);
    }
    if (r.chance(60)) v.tokens.emplace_back(1, a);
    v.sources = {std::string(150, a), std::string(60, a) + b};
    v.text_bytes = std::string{a, a, a, b};
    return v;
}

// Random entries over a small random alphabet, texts over more bytes than the
// entries hold, and entries repeated at other positions.
StressVocabulary small_alphabet_with_duplicates(StressCase& r) {
    StressVocabulary v;
    const std::string alphabet = r.small_alphabet();
    for (std::size_t i = 0, n = r.below(25); i < n; ++i) v.tokens.push_back(r.string_over(alphabet, 1 + r.below(8)));
    for (std::size_t i = 0, n = v.tokens.empty() ? 0 : r.below(4); i < n; ++i) {
        v.tokens.insert(v.tokens.begin() + static_cast<std::ptrdiff_t>(r.below(v.tokens.size() + 1)),
                        v.tokens[r.below(v.tokens.size())]);
    }
    v.sources = {r.string_over(alphabet, 40)};
    v.text_bytes = alphabet + r.small_alphabet();
    return v;
}

// Next to nothing: no entries, only empty ones, one entry of several bytes
// (so no byte alone is an entry), or one long entry.
StressVocabulary next_to_nothing(StressCase& r) {
    StressVocabulary v;
    const std::string alphabet = r.small_alphabet();
    switch (r.below(5)) {
        case 0: break;
        case 1: v.tokens = {"", ""}; break;
        case 2: v.tokens = {r.string_over(alphabet, 2 + r.below(3))}; break;
        case 3: v.tokens = {"", r.string_over(alphabet, 30 + r.below(60))}; break;
        default: v.tokens = {std::string(1, alphabet[0]), r.string_over(alphabet, 2 + r.below(40))}; break;
    }
    v.sources = v.tokens;
    v.text_bytes = alphabet;
    return v;
}

void test_stress_vocabularies_against_plain_greedy() {
    const std::vector<std::pair<const char*, StressMaker>> makers = {
        {"long shared prefixes", long_shared_prefixes},
        {"prefixes and suffixes", prefixes_and_suffixes},
        {"runs of one byte", runs_of_one_byte},
        {"small alphabet with duplicates", small_alphabet_with_duplicates},
        {"next to nothing", next_to_nothing},
    };
    uint32_t seed = 2024;
    for (const auto& [name, make] : makers) {
        const int failures_before = failures;
        for (int round = 0; round < 150; ++round) {
            StressCase r(++seed);
            StressVocabulary v = make(r);
            if (r.chance(50)) v.tokens.insert(v.tokens.begin() + static_cast<std::ptrdiff_t>(r.below(v.tokens.size() + 1)), "<unk>");
            TokenizerModel model;
            set_vocabulary(model, v.tokens, TokenizerMode::BPE);
            std::size_t longest = 0;
            for (const std::string& token : v.tokens) longest = std::max(longest, token.size());
            for (int text_round = 0; text_round < 6; ++text_round) {
                const std::string text = r.text_from(v.tokens, v.sources, v.text_bytes, r.below(text_round < 3 ? 40 : 400));
                Tokens tokens;
                EXPECT_EQ(model.encode_as_ids(text), plain_greedy_ids(model, text, &tokens, longest));
                EXPECT_EQ(model.encode_as_tokens(text), tokens);
            }
        }
        if (failures != failures_before) std::fprintf(stderr, "  (in stress vocabularies: %s)\n", name);
    }
}

// Long entries that the text keeps almost completing, over a megabyte: the
// cut must follow the greedy rule exactly, and the index must stay as small
// as the vocabulary (storing each trie node's pops in full would take memory
// quadratic in the long entry's length).
void test_long_entries_almost_matched() {
    const std::string long_ab = std::string(10000, 'a') + "b";
    TokenizerModel model;

    set_vocabulary(model, {"<unk>", "a", long_ab}, TokenizerMode::BPE);
    EXPECT_EQ(model.encode_as_ids(std::string(1000000, 'a')), Ids(1000000, 1));
    // The long entry is completed only where it begins 10001 bytes before the 'b'.
    Ids expected(10001, 1);
    expected.push_back(2);
    EXPECT_EQ(model.encode_as_ids(std::string(20001, 'a') + "b"), expected);
    EXPECT_EQ(model.encode_as_ids(long_ab + long_ab + "aab"), (Ids{2, 2, 1, 1, 0}));

    // A run of non-entries behind "x": each failure pops "x" and then one "a"
    // for every 'a' seen, which the index must not store once per node.
    set_vocabulary(model, {"x", "a", "x" + long_ab}, TokenizerMode::BPE);
    std::string text;
    expected.clear();
    for (int i = 0; i < 100; ++i) {
        text += "x" + std::string(9999, 'a');
        expected.push_back(0);
        expected.insert(expected.end(), 9999, 1);
    }
    EXPECT_EQ(model.encode_as_ids(text), expected);
    EXPECT_EQ(model.encode_as_ids("x" + long_ab + "x"), (Ids{2, 0}));
    // One 'a' short of the long entry: "x", 9999 times "a", and two bytes that
    // begin no entry (this vocabulary has no "<unk>", so their id is -1).
    expected.assign(1, 0);
    expected.insert(expected.end(), 9999, 1);
    expected.insert(expected.end(), {-1, -1});
    EXPECT_EQ(model.encode_as_ids("x" + long_ab.substr(1) + "c"), expected);

    // Every run of 'a' up to 2000 bytes is an entry: the longest one wins.
    Tokens runs;
    for (int k = 1; k <= 2000; ++k) runs.emplace_back(static_cast<std::size_t>(k), 'a');
    set_vocabulary(model, runs, TokenizerMode::BPE);
    EXPECT_EQ(model.encode_as_ids(std::string(5001, 'a')), (Ids{1999, 1999, 1000}));

    // Memory: a few dozen bytes per byte of the vocabulary at most.
    const std::vector<Tokens> vocabularies = {
        {"<unk>", "a", long_ab}, {"x", "a", "x" + long_ab}, runs, {"x", "y", "x" + std::string(5000, 'y') + "x"}};
    for (const Tokens& tokens : vocabularies) {
        std::size_t bytes = 0;
        for (const std::string& token : tokens) bytes += token.size();
        const Vocabulary vocabulary(tokens, TokenizerMode::BPE);
        EXPECT_EQ(vocabulary.prefix_index().memory_bytes() <= 64 * bytes + 65536, true);
    }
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
                // A key already held keeps its id; a new one gets i.
                EXPECT_EQ(index.find_or_insert(key, i), expected_ids.emplace(key, i).first->second);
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
        quorvel::TokenIndex().swap(other);
        EXPECT_EQ(other.find(""), -1);
        EXPECT_EQ(other.size(), std::size_t{0});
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
    test_stress_vocabularies_against_plain_greedy();
    test_long_entries_almost_matched();
    test_large_vocabulary();
    if (failures > 0) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    std::puts("encoding_test: all checks passed");
    return 0;
}

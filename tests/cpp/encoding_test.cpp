// Encoding and decoding on the core, with vocabularies set directly on the
// model's fields (including entries no vocabulary file can hold: empty ones
// and ones with a line feed), against examples and, on many random and
// adversarial vocabularies, against the plain rules (plain_rules.hpp); and the
// token index against std::map.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/keyed_hash.hpp"
#include "common/whitespace.hpp"
#include "model/prefix_index.hpp"
#include "model/tokenizer_model.hpp"
#include "plain_rules.hpp"

using quorvel::TokenizerMode;
using quorvel::TokenizerModel;
using quorvel::Vocabulary;

namespace {

using Ids = std::vector<int32_t>;
using Tokens = std::vector<std::string>;

// Installs `tokens` as the vocabulary the way loading does: every position is
// an entry, a repeated token's index entry holds its last position.
void set_vocabulary(TokenizerModel& model, const Tokens& tokens, TokenizerMode mode) {
    model.install(std::make_shared<const Vocabulary>(tokens, mode));
}

plain::Mode plain_mode(TokenizerMode mode) {
    return mode == TokenizerMode::WORD ? plain::Mode::WORD : plain::Mode::BPE;
}

// Both encodings of `text` against the plain rule of the model's mode.
void check_encoding(TokenizerModel& model, const Tokens& tokens, TokenizerMode mode, std::string_view text) {
    const plain::Encoding expected = plain::encode(tokens, text, plain_mode(mode));
    CHECK_EQ(model.encode_as_ids(text), expected.ids);
    CHECK_EQ(model.encode_as_tokens(text), expected.tokens);
}

void test_word_mode() {
    TokenizerModel model;
    set_vocabulary(model, {"<pad>", "<unk>", "<sos>", "<eos>", "hello"}, TokenizerMode::WORD);
    CHECK_EQ(model.encode_as_ids("  hello \t world\n"), (Ids{4, 1}));
    CHECK_EQ(model.encode_as_tokens("  hello \t world\n"), (Tokens{"hello", "<unk>"}));
    CHECK_EQ(model.encode_as_ids(""), Ids{});
    CHECK_EQ(model.encode_as_ids(" \t\n\v\f\r"), Ids{});
    CHECK_EQ(model.encode_as_ids("<sos> hello"), (Ids{2, 4}));
    // A no-break space and 0x00 are word bytes.
    CHECK_EQ(model.encode_as_tokens("a\xc2\xa0" "b"), Tokens{"<unk>"});
    CHECK_EQ(model.encode_as_ids(std::string_view("hello\0hello", 11)), Ids{1});

    set_vocabulary(model, {"hello", "a", "hello"}, TokenizerMode::WORD);
    CHECK_EQ(model.encode_as_ids("hello x a"), (Ids{2, -1, 1}));
    CHECK_EQ(model.encode_as_tokens("hello x a"), (Tokens{"hello", "<unk>", "a"}));
}

void test_bpe_mode() {
    TokenizerModel model;
    set_vocabulary(model, {"<pad>", "<unk>", "<sos>", "<eos>", "a", "ab", "abc"}, TokenizerMode::BPE);
    CHECK_EQ(model.encode_as_ids("abcab"), (Ids{6, 5}));
    CHECK_EQ(model.encode_as_ids("abd"), (Ids{5, 1}));
    CHECK_EQ(model.encode_as_tokens("abd"), (Tokens{"ab", "<unk>"}));
    CHECK_EQ(model.encode_as_ids("<eos>"), Ids{3});
    CHECK_EQ(model.encode_as_ids(""), Ids{});

    set_vocabulary(model, {"x", "xy", "yz"}, TokenizerMode::BPE);
    CHECK_EQ(model.encode_as_ids("xyz"), (Ids{1, -1}));
    CHECK_EQ(model.encode_as_tokens("xyz"), (Tokens{"xy", "<unk>"}));

    // Empty entries never match; entries with separators and line feeds match across them.
    set_vocabulary(model, {"", "a", "b", "a b", "\n\n"}, TokenizerMode::BPE);
    CHECK_EQ(model.encode_as_ids("a b\n\n\na  b"), (Ids{3, 4, -1, 1, -1, -1, 2}));
    // A three-byte character none of whose bytes begins an entry: three unknowns.
    CHECK_EQ(model.encode_as_tokens("\xe2\x82\xac"), (Tokens{"<unk>", "<unk>", "<unk>"}));

    // Repeated entries resolve to their last position; 0x00 is an ordinary byte.
    set_vocabulary(model, {"ab", std::string("\0", 1), "ab", "b"}, TokenizerMode::BPE);
    CHECK_EQ(model.encode_as_ids(std::string_view("ab\0b", 4)), (Ids{2, 1, 3}));

    // An empty vocabulary matches nothing.
    set_vocabulary(model, {}, TokenizerMode::BPE);
    CHECK_EQ(model.encode_as_ids("ab"), (Ids{-1, -1}));
}

void test_new_model() {
    // A new model is in WORD mode with the special tokens as its words.
    TokenizerModel model;
    CHECK_EQ(model.encode_as_ids("<sos> x <eos>"), (Ids{2, 1, 3}));
    CHECK_EQ(model.encode_as_ids("<sos>x<eos>"), (Ids{1}));
}

void test_decoding() {
    TokenizerModel model;
    set_vocabulary(model, {"<pad>", "<unk>", "<sos>", "<eos>", "hello", "world", "", "hel", "lo"},
                   TokenizerMode::WORD);
    CHECK_EQ(model.decode_ids({4, 5}), std::string("hello world"));
    CHECK_EQ(model.decode_ids({-1, 9}), std::string("<unk> <unk>"));
    CHECK_EQ(model.decode_ids({}), std::string());
    // The space depends on the text so far: a leading empty piece adds none.
    CHECK_EQ(model.decode_ids({6, 4, 6, 5, 6}), std::string("hello  world "));
    CHECK_EQ(model.decode_tokens({"hello", "zzz"}), std::string("hello <unk>"));
    CHECK_EQ(model.decode_tokens({"<pad>", "<eos>"}), std::string("<pad> <eos>"));

    set_vocabulary(model, model.get_vocab(), TokenizerMode::BPE);
    CHECK_EQ(model.decode_ids({7, 8}), std::string("hello"));
    CHECK_EQ(model.decode_ids({-1, 9}), std::string("<unk><unk>"));
    CHECK_EQ(model.decode_tokens({"hel", "x", "lo"}), std::string("hel<unk>lo"));

    // Unknown pieces are the literal, also without "<unk>" in the vocabulary.
    set_vocabulary(model, {"a"}, TokenizerMode::WORD);
    CHECK_EQ(model.decode_ids({0, 1}), std::string("a <unk>"));
}

void test_whitespace() {
    for (int byte = 0; byte < 256; ++byte) {
        CHECK_EQ(quorvel::is_separator(static_cast<unsigned char>(byte)), plain::is_separator(static_cast<char>(byte)));
    }
    std::vector<std::string> words;
    quorvel::for_each_word("\r\n a\tbb \x0b\x0c c\xc2\xa0" "d ", [&](std::string_view w) { words.emplace_back(w); });
    CHECK_EQ(words, (Tokens{"a", "bb", "c\xc2\xa0" "d"}));

    // Random texts of every length around the scan's 64-byte blocks, against
    // the plain split.
    std::mt19937 random(4242);
    const std::string bytes("a \t\n\v\f\r\0\x08\x0e\x1f\x21\xa0\x8a\x89\xff", 16);
    for (int round = 0; round < 5000; ++round) {
        std::string text(random() % (round % 3 ? 40 : 300), ' ');
        for (char& c : text) c = bytes[random() % (round % 2 ? 4 : bytes.size())];
        Tokens actual;
        // A view into a larger buffer: the scan must stop at the view's end.
        const std::string padded = text + "xyz";
        quorvel::for_each_word(std::string_view(padded.data(), text.size()),
                               [&](std::string_view w) { actual.emplace_back(w); });
        CHECK_EQ(actual, plain::words_of(text));
    }
}

// Random vocabularies and texts made of short pieces, so that entries share
// prefixes and texts match often: separators, 0x00, whole UTF-8 characters
// and their single bytes, a no-break space, "<unk>" and its first byte. Some
// entries repeat, some are empty or hold a line feed; texts also hold bytes
// no entry has. Both encodings in both modes, and decoding random ids (inside
// the vocabulary and out) and random tokens, against the plain rules.
void test_random_against_plain_rules() {
    std::mt19937 random(12345);
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Pieces of entries and texts; the last three only of texts.
    const Tokens pieces = {"a", "b", "ab", " ", "\t", "\r", "\v", std::string(1, '\0'), "\xc3\xa9", "\xe2\x82\xac",
                           "\xc3", "\xa9", "<unk>", "<", "\xc2\xa0", "\n", "\f", "  ", "z"};
    const std::size_t entry_pieces = pieces.size() - 3;
    auto joined = [&](std::size_t count, std::size_t choices) {
        std::string s;
        for (; count > 0; --count) s += pieces[below(choices)];
        return s;
    };
    auto insert_anywhere = [&](Tokens& tokens, const std::string& token) {
        tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(below(tokens.size() + 1)), token);
    };
    for (int round = 0; round < 300; ++round) {
        Tokens tokens;
        for (std::size_t i = below(31); i > 0; --i) {
            tokens.push_back(below(12) == 0 ? "" : joined(1 + below(4), entry_pieces));
        }
        for (std::size_t i = tokens.empty() ? 0 : below(4); i > 0; --i) {
            insert_anywhere(tokens, tokens[below(tokens.size())]);  // a repeated entry
        }
        if (round % 2 == 0) insert_anywhere(tokens, "<unk>");
        for (const TokenizerMode mode : {TokenizerMode::WORD, TokenizerMode::BPE}) {
            const check::Context context("random vocabulary, round " + std::to_string(round) +
                                         (mode == TokenizerMode::WORD ? ", WORD" : ", BPE"));
            TokenizerModel model;
            set_vocabulary(model, tokens, mode);
            for (int text_round = 0; text_round < 10; ++text_round) {
                check_encoding(model, tokens, mode, joined(below(26), pieces.size()));
                Ids ids(below(9));
                for (int32_t& id : ids) id = static_cast<int32_t>(below(tokens.size() + 4)) - 2;
                CHECK_EQ(model.decode_ids(ids), plain::decode_ids(tokens, ids, plain_mode(mode)));
                Tokens units(below(9));  // entries, and pieces that mostly are none
                for (std::string& unit : units) {
                    const bool entry = below(2) == 0 && !tokens.empty();
                    unit = entry ? tokens[below(tokens.size())] : joined(below(3), pieces.size());
                }
                CHECK_EQ(model.decode_tokens(units), plain::decode_tokens(tokens, units, plain_mode(mode)));
            }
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
    for (const auto& [token, id] : plain::index_of(tokens)) CHECK_EQ(model.encode_as_ids(token), Ids{id});
    std::string text;
    for (int i = 0; i < 200; ++i) text += tokens[random() % tokens.size()];
    check_encoding(model, tokens, TokenizerMode::BPE, text);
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
        for (int round = 0; round < 150; ++round) {
            const check::Context context(std::string("stress vocabularies: ") + name + ", round " +
                                         std::to_string(round));
            StressCase r(++seed);
            StressVocabulary v = make(r);
            if (r.chance(50)) v.tokens.insert(v.tokens.begin() + static_cast<std::ptrdiff_t>(r.below(v.tokens.size() + 1)), "<unk>");
            TokenizerModel model;
            set_vocabulary(model, v.tokens, TokenizerMode::BPE);
            for (int text_round = 0; text_round < 6; ++text_round) {
                const std::string text = r.text_from(v.tokens, v.sources, v.text_bytes, r.below(text_round < 3 ? 40 : 400));
                check_encoding(model, v.tokens, TokenizerMode::BPE, text);
            }
        }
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
    CHECK_EQ(model.encode_as_ids(std::string(1000000, 'a')), Ids(1000000, 1));
    // The long entry is completed only where it begins 10001 bytes before the 'b'.
    Ids expected(10001 + 1, 1);
    expected.back() = 2;
    CHECK_EQ(model.encode_as_ids(std::string(20001, 'a') + "b"), expected);
    CHECK_EQ(model.encode_as_ids(long_ab + long_ab + "aab"), (Ids{2, 2, 1, 1, 0}));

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
    CHECK_EQ(model.encode_as_ids(text), expected);
    CHECK_EQ(model.encode_as_ids("x" + long_ab + "x"), (Ids{2, 0}));
    // One 'a' short of the long entry: "x", 9999 times "a", and two bytes that
    // begin no entry (this vocabulary has no "<unk>", so their id is -1).
    expected.assign(1, 0);
    expected.insert(expected.end(), 9999, 1);
    expected.insert(expected.end(), {-1, -1});
    CHECK_EQ(model.encode_as_ids("x" + long_ab.substr(1) + "c"), expected);

    // Every run of 'a' up to 2000 bytes is an entry: the longest one wins.
    Tokens runs;
    for (int k = 1; k <= 2000; ++k) runs.emplace_back(static_cast<std::size_t>(k), 'a');
    set_vocabulary(model, runs, TokenizerMode::BPE);
    CHECK_EQ(model.encode_as_ids(std::string(5001, 'a')), (Ids{1999, 1999, 1000}));

    // Memory: a few dozen bytes per byte of the vocabulary at most.
    const std::vector<Tokens> vocabularies = {
        {"<unk>", "a", long_ab}, {"x", "a", "x" + long_ab}, runs, {"x", "y", "x" + std::string(5000, 'y') + "x"}};
    for (const Tokens& tokens : vocabularies) {
        std::size_t bytes = 0;
        for (const std::string& token : tokens) bytes += token.size();
        const Vocabulary vocabulary(tokens, TokenizerMode::BPE);
        CHECK(vocabulary.prefix_index().memory_bytes() <= 64 * bytes + 65536);
    }
}

// Long texts are walked window after window, each window's pieces side by
// side: against the plain rule, for texts around the sizes where that
// starts and where a window ends, with bytes no entry can span (' ' and 'd'
// here) everywhere, rarely, only at the start, or nowhere, so that windows
// and pieces end where they can or the text stays one.
void test_long_texts_against_plain_rules() {
    const Tokens tokens = {"<unk>", "a", "b", "c", "ab", "abc", "bca", "cc", "aab", " ", "d"};
    TokenizerModel model;
    set_vocabulary(model, tokens, TokenizerMode::BPE);
    std::mt19937 random(77);
    const std::size_t kib = 1024;
    for (const std::size_t size : {16 * kib - 1, 16 * kib, 272 * kib - 1, 272 * kib + 1, 300 * kib, 1100 * kib}) {
        for (const std::size_t gap : {std::size_t{5}, std::size_t{100} * kib, std::size_t{0}}) {
            for (const bool only_at_start : {false, true}) {
                std::string text(size, 'a');
                for (std::size_t i = 0; i < size; ++i) {
                    text[i] = "abc"[random() % 3];
                    const bool cut_here = only_at_start ? i < 10 : gap != 0 && random() % gap == 0;
                    if (gap != 0 && cut_here) text[i] = " d"[random() % 2];
                }
                const check::Context context("long text of " + std::to_string(size) + " bytes, cut bytes every " +
                                             std::to_string(gap) + (only_at_start ? ", only at the start" : ""));
                CHECK_EQ(model.encode_as_ids(text), plain::encode(tokens, text, plain::Mode::BPE).ids);
            }
        }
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
            CHECK_EQ(ids, first_ids);
            CHECK_EQ(units, first_tokens);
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
                CHECK_EQ(index.find_or_insert(key, i), expected_ids.emplace(key, i).first->second);
            } else {
                index.insert_or_assign(key, i);
                expected_ids[key] = i;
            }
        }
        CHECK_EQ(index.size(), expected_ids.size());
        std::map<std::string, int32_t> visited;
        index.for_each([&](std::string_view key, int32_t id) { visited.emplace(std::string(key), id); });
        CHECK_EQ(visited, expected_ids);
        for (int i = 0; i < 20000; ++i) {
            const std::string word = random_key();
            const auto found = expected_ids.find(word);
            const int32_t expected = found == expected_ids.end() ? -1 : found->second;
            CHECK_EQ(index.find(word), expected);
            // A word inside a longer text may load bytes past its end, which must not matter.
            const std::string text = word + "ab\xff\0bbbbbbbbb";
            const std::string_view view(text.data(), word.size());
            CHECK_EQ(index.find(view, index.probe(view, text.data() + text.size())), expected);
        }
        quorvel::TokenIndex other;
        other.swap(index);
        CHECK_EQ(index.find("a"), -1);
        CHECK_EQ(index.size(), std::size_t{0});
        CHECK_EQ(other.size(), expected_ids.size());
        quorvel::TokenIndex().swap(other);
        CHECK_EQ(other.find(""), -1);
        CHECK_EQ(other.size(), std::size_t{0});
    }
    CHECK_EQ(quorvel::TokenIndex().find("a"), -1);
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
    test_random_against_plain_rules();
    test_stress_vocabularies_against_plain_greedy();
    test_long_entries_almost_matched();
    test_long_texts_against_plain_rules();
    test_large_vocabulary();
    return check::exit_code("encoding_test");
}

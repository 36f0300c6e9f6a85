// The tokenizer's rules, transcribed plainly for the C++ tests and the fuzz
// targets: each function follows one rule step by step with the standard
// library's strings and ordered containers, and shares no code with the core,
// so a fault in the core cannot hide behind the same fault here. Speed matters
// only as far as a fuzz run needs it.
//
// Byte order: std::string compares through std::char_traits<char>, which
// compares bytes as unsigned char, so every std::map and std::set of strings
// below (and every comparison of two strings) is in byte order, 0x00 to 0xFF,
// whatever the signedness of char.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plain {

// A vocabulary: its entries in id order.
using Vocab = std::vector<std::string>;

// The four entries every new or trained vocabulary begins with, ids 0 to 3.
inline const Vocab kSpecialTokens = {"<pad>", "<unk>", "<sos>", "<eos>"};
// The unknown piece: what an unknown unit encodes and decodes as.
inline const std::string kUnknown = "<unk>";
// The most merge steps a BPE training runs.
inline constexpr uint64_t kMaxMergeSteps = 50001;

// How a vocabulary is used: whole words (WORD) or greedy matches over bytes (BPE).
enum class Mode { WORD, BPE };

// ---- words and lines

// The six separator bytes; every other byte, 0x00 and 0x80-0xFF included, is a word byte.
inline bool is_separator(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

// The words of a text: maximal runs of word bytes, left to right.
inline std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const char byte : text) {
        if (!is_separator(byte)) {
            word += byte;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// The lines of a file: cut at each 0x0A; a final line feed starts no further line.
inline std::vector<std::string> lines_of(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        lines.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// ---- the vocabulary file and the token index

// Loading a vocabulary file: its non-empty lines, in order.
inline Vocab load_vocabulary(std::string_view file) {
    Vocab vocab;
    for (std::string& line : lines_of(file)) {
        if (!line.empty()) vocab.push_back(std::move(line));
    }
    return vocab;
}

// Saving: each entry followed by one line feed.
inline std::string vocabulary_file(const Vocab& vocab) {
    std::string file;
    for (const std::string& token : vocab) file += token + "\n";
    return file;
}

// Token -> id. A token held at several positions maps to the last of them.
using Index = std::map<std::string, int32_t, std::less<>>;

inline Index index_of(const Vocab& vocab) {
    Index index;
    for (std::size_t i = 0; i < vocab.size(); ++i) index[vocab[i]] = static_cast<int32_t>(i);
    return index;
}

// The token's id, or -1 when the vocabulary does not hold it.
inline int32_t find(const Index& index, std::string_view token) {
    const auto found = index.find(token);
    return found == index.end() ? -1 : found->second;
}

// The id unknown units encode as: that of "<unk>", or -1 without one.
inline int32_t unknown_id(const Vocab& vocab) { return find(index_of(vocab), kUnknown); }

// ---- encoding

// What the two encoding operations give for one text: the ids and the token
// strings of the same cut, unit for unit.
struct Encoding {
    std::vector<int32_t> ids;
    std::vector<std::string> tokens;
    bool any_unknown = false;  // some unit is unknown (its token is "<unk>")

    void add_known(int32_t id, std::string_view token) {
        ids.push_back(id);
        tokens.emplace_back(token);
    }
    void add_unknown(int32_t unknown_id) {
        ids.push_back(unknown_id);
        tokens.push_back(kUnknown);
        any_unknown = true;
    }
};

// WORD: each word of the text looked up whole.
inline Encoding encode_words(const Vocab& vocab, std::string_view text) {
    const Index index = index_of(vocab);
    Encoding out;
    for (const std::string& word : words_of(text)) {
        const int32_t id = find(index, word);
        if (id >= 0) {
            out.add_known(id, word);
        } else {
            out.add_unknown(find(index, kUnknown));
        }
    }
    return out;
}

// BPE: from each position, the longest entry the text goes on with; a position
// where no entry matches is one unknown byte. Whitespace is an ordinary byte.
// Candidates go from the longest to the shortest length that some entry has:
// a candidate of any other length is no entry, and the empty one is never tried.
inline Encoding encode_greedy(const Vocab& vocab, std::string_view text) {
    const Index index = index_of(vocab);
    std::set<std::size_t, std::greater<>> lengths;  // of the non-empty entries, longest first
    for (const auto& [token, id] : index) {
        if (!token.empty()) lengths.insert(token.size());
    }
    Encoding out;
    std::size_t position = 0;
    while (position < text.size()) {
        int32_t id = -1;
        std::size_t length = 0;
        for (const std::size_t candidate : lengths) {
            if (candidate > text.size() - position) continue;
            id = find(index, text.substr(position, candidate));
            if (id >= 0) {
                length = candidate;
                break;
            }
        }
        if (id >= 0) {
            out.add_known(id, text.substr(position, length));
            position += length;
        } else {
            out.add_unknown(find(index, kUnknown));
            position += 1;
        }
    }
    return out;
}

inline Encoding encode(const Vocab& vocab, std::string_view text, Mode mode) {
    return mode == Mode::WORD ? encode_words(vocab, text) : encode_greedy(vocab, text);
}

// ---- decoding

// The pieces joined: in WORD mode one space before each piece once the text
// built so far is not empty (so an empty piece first adds nothing); in BPE
// mode directly.
inline std::string join(const std::vector<std::string>& pieces, Mode mode) {
    std::string text;
    for (const std::string& piece : pieces) {
        if (mode == Mode::WORD && !text.empty()) text += ' ';
        text += piece;
    }
    return text;
}

// Each id's entry, or "<unk>" for an id outside the vocabulary.
inline std::string decode_ids(const Vocab& vocab, const std::vector<int32_t>& ids, Mode mode) {
    std::vector<std::string> pieces;
    for (const int32_t id : ids) {
        const bool inside = id >= 0 && static_cast<std::size_t>(id) < vocab.size();
        pieces.push_back(inside ? vocab[static_cast<std::size_t>(id)] : kUnknown);
    }
    return join(pieces, mode);
}

// Each token itself when the vocabulary holds it, else "<unk>".
inline std::string decode_tokens(const Vocab& vocab, const std::vector<std::string>& tokens, Mode mode) {
    const Index index = index_of(vocab);
    std::vector<std::string> pieces;
    for (const std::string& token : tokens) pieces.push_back(find(index, token) >= 0 ? token : kUnknown);
    return join(pieces, mode);
}

// ---- training

// The distinct words of a corpus's lines, in byte order, with their number of occurrences.
inline std::map<std::string, uint64_t> count_words(std::string_view corpus) {
    std::map<std::string, uint64_t> counts;
    for (const std::string& line : lines_of(corpus)) {
        for (const std::string& word : words_of(line)) ++counts[word];
    }
    return counts;
}

inline uint64_t count_lines(std::string_view corpus) { return lines_of(corpus).size(); }

// Appends `token` unless the vocabulary already holds it.
inline void add_token(Vocab& vocab, const std::string& token) {
    if (std::find(vocab.begin(), vocab.end(), token) == vocab.end()) vocab.push_back(token);
}

// WORD: the special tokens, then the words by count, highest first, equal
// counts in byte order. A word already present (a special token) is skipped
// and takes nothing from the budget of `vocab_size` words; 0 takes every word.
inline Vocab train_word(const std::map<std::string, uint64_t>& counts, uint64_t vocab_size) {
    Vocab vocab = kSpecialTokens;
    std::vector<std::pair<std::string, uint64_t>> ranked(counts.begin(), counts.end());  // byte order
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    uint64_t taken = 0;
    for (const auto& [word, count] : ranked) {
        if (vocab_size != 0 && taken == vocab_size) break;
        if (std::find(vocab.begin(), vocab.end(), word) != vocab.end()) continue;
        vocab.push_back(word);
        ++taken;
    }
    return vocab;
}

// BPE: the special tokens; every byte of the words, in the order the
// byte-ordered words show them; then, while the vocabulary is shorter than
// `vocab_size` and for at most kMaxMergeSteps steps, one merge per step. Each
// step recounts every pair of adjacent symbols in every word (each occurrence
// weighted by the word's count), takes the highest count, equal counts going
// to the smaller left symbol, then the smaller right one, and rewrites every
// word from the left, merging the pair where it occurs, without overlaps. A
// merged token already present adds nothing but still counts as a step.
inline Vocab train_bpe(const std::map<std::string, uint64_t>& counts, uint64_t vocab_size) {
    using Symbols = std::vector<std::string>;
    Vocab vocab = kSpecialTokens;
    std::vector<std::pair<Symbols, uint64_t>> words;  // each distinct word as its current symbols
    for (const auto& [word, count] : counts) {
        Symbols symbols;
        for (const char byte : word) {
            symbols.emplace_back(1, byte);
            add_token(vocab, symbols.back());
        }
        words.emplace_back(symbols, count);
    }
    for (uint64_t steps = 0; steps < kMaxMergeSteps && vocab.size() < vocab_size; ++steps) {
        std::map<std::pair<std::string, std::string>, uint64_t> pairs;  // (left, right) in byte order
        for (const auto& [symbols, count] : words) {
            for (std::size_t j = 1; j < symbols.size(); ++j) pairs[{symbols[j - 1], symbols[j]}] += count;
        }
        if (pairs.empty()) break;
        auto best = pairs.begin();
        for (auto it = pairs.begin(); it != pairs.end(); ++it) {
            if (it->second > best->second) best = it;  // the first of the highest: smallest left, then right
        }
        const auto [left, right] = best->first;
        const std::string merged = left + right;
        add_token(vocab, merged);
        for (auto& [symbols, count] : words) {
            Symbols rewritten;
            for (std::size_t j = 0; j < symbols.size();) {
                if (j + 1 < symbols.size() && symbols[j] == left && symbols[j + 1] == right) {
                    rewritten.push_back(merged);
                    j += 2;
                } else {
                    rewritten.push_back(symbols[j]);
                    j += 1;
                }
            }
            symbols.swap(rewritten);
        }
    }
    return vocab;
}

// A whole training call on the corpus bytes: what is learned, then the
// user-defined symbols not yet present, in the order given.
inline Vocab train(std::string_view corpus, uint64_t vocab_size, const std::vector<std::string>& symbols, Mode mode) {
    const auto counts = count_words(corpus);
    Vocab vocab = mode == Mode::WORD ? train_word(counts, vocab_size) : train_bpe(counts, vocab_size);
    for (const std::string& symbol : symbols) add_token(vocab, symbol);
    return vocab;
}

}  // namespace plain

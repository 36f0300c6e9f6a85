// Plain transcriptions of the tokenizer's rules for the fuzz targets: each
// follows its rule step by step with ordinary containers, with no attention to
// speed beyond what keeps a fuzz run moving. The core must agree with them
// exactly, whatever the input bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace oracle {

inline const std::vector<std::string> kSpecialTokens = {"<pad>", "<unk>", "<sos>", "<eos>"};
inline const std::string kUnknown = "<unk>";

inline bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Lines of a file: cut at each 0x0A; a final line feed starts no further line.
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

// Maximal runs of bytes other than the six separator bytes.
inline std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (const char c : text) {
        if (is_separator(c)) {
            if (!current.empty()) words.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) words.push_back(current);
    return words;
}

// ---- the vocabulary file and queries

// What loading a vocabulary file gives: its non-empty lines in order.
inline std::vector<std::string> load_vocabulary(std::string_view file) {
    std::vector<std::string> vocab;
    for (auto& line : lines_of(file)) {
        if (!line.empty()) vocab.push_back(std::move(line));
    }
    return vocab;
}

// What saving writes: each entry followed by one line feed.
inline std::string vocabulary_file(const std::vector<std::string>& vocab) {
    std::string file;
    for (const auto& token : vocab) file += token + "\n";
    return file;
}

// Token -> id; a token that occurs several times maps to its last position.
inline std::unordered_map<std::string, int32_t> index_of(const std::vector<std::string>& vocab) {
    std::unordered_map<std::string, int32_t> index;
    for (std::size_t i = 0; i < vocab.size(); ++i) index[vocab[i]] = static_cast<int32_t>(i);
    return index;
}

inline int32_t find(const std::unordered_map<std::string, int32_t>& index, const std::string& token) {
    const auto found = index.find(token);
    return found == index.end() ? -1 : found->second;
}

// ---- encoding and decoding

// One unit of an encoding: the id and the token string that the two encoding
// operations give for it.
struct Encoding {
    std::vector<int32_t> ids;
    std::vector<std::string> tokens;
    bool any_unknown = false;
};

// WORD: each word looked up whole.
inline Encoding encode_words(const std::vector<std::string>& vocab, std::string_view text) {
    const auto index = index_of(vocab);
    const int32_t unk_id = find(index, kUnknown);
    Encoding out;
    for (const auto& word : words_of(text)) {
        const int32_t id = find(index, word);
        out.ids.push_back(id >= 0 ? id : unk_id);
        out.tokens.push_back(id >= 0 ? word : kUnknown);
        if (id < 0) out.any_unknown = true;
    }
    return out;
}

// BPE: at each position the longest entry that the text continues with; an
// unmatched position costs one byte. Entries are tried longest first among
// those that begin with the byte at the position.
inline Encoding encode_greedy(const std::vector<std::string>& vocab, std::string_view text) {
    const auto index = index_of(vocab);
    const int32_t unk_id = find(index, kUnknown);
    std::map<unsigned char, std::vector<std::string>> by_first_byte;
    for (const auto& [token, id] : index) {
        if (!token.empty()) by_first_byte[static_cast<unsigned char>(token[0])].push_back(token);
    }
    for (auto& [byte, tokens] : by_first_byte) {
        std::sort(tokens.begin(), tokens.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
    Encoding out;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::string* match = nullptr;
        const auto candidates = by_first_byte.find(static_cast<unsigned char>(text[position]));
        if (candidates != by_first_byte.end()) {
            for (const auto& token : candidates->second) {
                if (text.substr(position, token.size()) == token) {
                    match = &token;
                    break;
                }
            }
        }
        if (match != nullptr) {
            out.ids.push_back(index.at(*match));
            out.tokens.push_back(*match);
            position += match->size();
        } else {
            out.ids.push_back(unk_id);
            out.tokens.push_back(kUnknown);
            out.any_unknown = true;
            ++position;
        }
    }
    return out;
}

// Decoding: each id's entry, or "<unk>" outside the vocabulary; joined by one
// space once the result is non-empty (WORD) or directly (BPE).
inline std::string decode_ids(const std::vector<std::string>& vocab, const std::vector<int32_t>& ids, bool word_mode) {
    std::string text;
    for (const int32_t id : ids) {
        const bool known = id >= 0 && static_cast<std::size_t>(id) < vocab.size();
        if (word_mode && !text.empty()) text += ' ';
        text += known ? vocab[static_cast<std::size_t>(id)] : kUnknown;
    }
    return text;
}

// ---- training

// Each distinct word of the corpus with its number of occurrences, in byte order.
inline std::map<std::string, uint64_t> count_words(std::string_view corpus) {
    std::map<std::string, uint64_t> counts;
    for (const auto& line : lines_of(corpus)) {
        for (const auto& word : words_of(line)) ++counts[word];
    }
    return counts;
}

inline void add_token(std::vector<std::string>& vocab, const std::string& token) {
    if (std::find(vocab.begin(), vocab.end(), token) == vocab.end()) vocab.push_back(token);
}

// WORD: the special tokens, then the words by count, highest first, ties in
// byte order; special tokens skipped at no cost; vocab_size 0 takes every word.
inline std::vector<std::string> train_word(const std::map<std::string, uint64_t>& counts, uint64_t vocab_size) {
    std::vector<std::string> vocab = kSpecialTokens;
    std::vector<std::pair<std::string, uint64_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    uint64_t budget = vocab_size;
    for (const auto& [word, count] : ranked) {
        if (std::find(vocab.begin(), vocab.end(), word) != vocab.end()) continue;
        vocab.push_back(word);
        if (--budget == 0) break;
    }
    return vocab;
}

// BPE: the special tokens, every byte in the order the byte-ordered words show
// them, then one merge per step, recounting every pair of every word: the pair
// with the highest count (occurrences weighted by word counts), ties to the
// smaller left symbol, then the smaller right one, in byte order.
inline std::vector<std::string> train_bpe(const std::map<std::string, uint64_t>& counts, uint64_t vocab_size) {
    using Symbols = std::vector<std::string>;
    std::vector<std::string> vocab = kSpecialTokens;
    std::map<Symbols, uint64_t> table;
    for (const auto& [word, count] : counts) {
        Symbols symbols;
        for (const char c : word) symbols.emplace_back(1, c);
        table[symbols] = count;
    }
    for (const auto& [symbols, count] : table) {
        for (const auto& symbol : symbols) add_token(vocab, symbol);
    }
    for (int steps = 0; vocab.size() < vocab_size && steps < 50001 && !table.empty(); ++steps) {
        std::map<std::pair<std::string, std::string>, uint64_t> pairs;  // ordered: left, then right
        for (const auto& [symbols, count] : table) {
            for (std::size_t j = 1; j < symbols.size(); ++j) pairs[{symbols[j - 1], symbols[j]}] += count;
        }
        if (pairs.empty()) break;
        auto best = pairs.begin();
        for (auto it = pairs.begin(); it != pairs.end(); ++it) {
            if (it->second > best->second) best = it;
        }
        const auto [left, right] = best->first;
        const std::string merged = left + right;
        add_token(vocab, merged);
        std::map<Symbols, uint64_t> rewritten;
        for (const auto& [symbols, count] : table) {
            Symbols out;
            for (std::size_t j = 0; j < symbols.size();) {
                if (j + 1 < symbols.size() && symbols[j] == left && symbols[j + 1] == right) {
                    out.push_back(merged);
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

}  // namespace oracle

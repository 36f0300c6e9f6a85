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

// ---- pieces that keep their whitespace, and superwords

// How a corpus is cut into the units training counts.
enum class Pretokenize { whitespace, leading_space, superwords };

// The separators a piece of whitespace is made of: all but the line feed.
inline bool is_inline_space(char byte) { return byte != '\n' && is_separator(byte); }

// A line's pieces by the leading_space rule: its runs of whitespace and its
// runs of other bytes, in order, where a word right after a space takes that
// space as its first byte; what is left of the run before it (if anything)
// is a piece of its own. Every byte of the line is in exactly one piece.
inline std::vector<std::string> pieces_of(std::string_view line) {
    std::vector<std::string> runs;
    for (const char byte : line) {
        if (runs.empty() || is_inline_space(runs.back()[0]) != is_inline_space(byte)) runs.emplace_back();
        runs.back() += byte;
    }
    std::vector<std::string> pieces;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const std::string& run = runs[k];
        const bool space_before = k > 0 && runs[k - 1].back() == ' ';
        if (is_inline_space(run[0])) {
            const bool gives_its_space = k + 1 < runs.size() && run.back() == ' ';
            if (!gives_its_space) {
                pieces.push_back(run);
            } else if (run.size() > 1) {
                pieces.push_back(run.substr(0, run.size() - 1));
            }
        } else {
            pieces.push_back(space_before ? " " + run : run);
        }
    }
    return pieces;
}

// The distinct units of a corpus, with their number of occurrences: its words
// (whitespace), the pieces of its lines (leading_space) or its non-empty lines
// (superwords).
inline std::map<std::string, uint64_t> count_units(std::string_view corpus, Pretokenize rule) {
    if (rule == Pretokenize::whitespace) return count_words(corpus);
    std::map<std::string, uint64_t> counts;
    for (const std::string& line : lines_of(corpus)) {
        if (rule == Pretokenize::superwords) {
            if (!line.empty()) ++counts[line];
            continue;
        }
        for (const std::string& piece : pieces_of(line)) ++counts[piece];
    }
    return counts;
}

// Superwords: BPE on the leading_space pieces of the lines (the initial bytes
// in the order the byte-ordered pieces show them), merging inside pieces only
// until the vocabulary holds a fifth of the merges wanted (or no pair is left
// there); then pairs may also span the pieces of a line, except a pair whose
// right symbol is the one-byte space that begins a piece. A quarter more
// merges than wanted are made; then the learned entries (neither special
// tokens nor bytes) that greedy matching of the lines (each as often as it
// occurs) uses least are dropped, the later learned first among equals, down
// to `vocab_size` entries.
inline Vocab train_superwords(const std::map<std::string, uint64_t>& lines, uint64_t vocab_size) {
    using Symbols = std::vector<std::string>;
    Vocab vocab = kSpecialTokens;
    std::map<std::string, uint64_t> pieces;
    for (const auto& [line, count] : lines) {
        for (const std::string& piece : pieces_of(line)) pieces[piece] += count;
    }
    for (const auto& [piece, count] : pieces) {
        for (const char byte : piece) add_token(vocab, std::string(1, byte));
    }
    const uint64_t base = vocab.size();
    const uint64_t wanted = vocab_size > base ? vocab_size - base : 0;
    const uint64_t cross_from = base + wanted / 5;
    const uint64_t target = vocab_size + wanted / 4;
    struct Line {
        Symbols symbols;
        std::set<std::size_t> piece_starts;  // byte offsets where a piece other than the first starts
        uint64_t count;
    };
    std::vector<Line> table;
    for (const auto& [text, count] : lines) {
        Line line{{}, {}, count};
        std::size_t offset = 0;
        for (const std::string& piece : pieces_of(text)) {
            if (offset > 0) line.piece_starts.insert(offset);
            offset += piece.size();
        }
        for (const char byte : text) line.symbols.emplace_back(1, byte);
        table.push_back(std::move(line));
    }
    // Whether the pair of symbols j - 1 and j of a line is counted and merged.
    const auto allowed = [](const Line& line, std::size_t j, bool across) {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < j; ++i) offset += line.symbols[i].size();
        if (line.piece_starts.count(offset) == 0) return true;
        return across && line.symbols[j] != " ";
    };
    bool across = false;
    for (uint64_t steps = 0; steps < kMaxMergeSteps && vocab.size() < target; ++steps) {
        if (vocab.size() >= cross_from) across = true;
        std::map<std::pair<std::string, std::string>, uint64_t> pairs;
        const auto count_pairs = [&] {
            for (const Line& line : table) {
                for (std::size_t j = 1; j < line.symbols.size(); ++j) {
                    if (allowed(line, j, across)) pairs[{line.symbols[j - 1], line.symbols[j]}] += line.count;
                }
            }
        };
        count_pairs();
        if (pairs.empty() && !across) {
            across = true;
            count_pairs();
        }
        if (pairs.empty()) break;
        auto best = pairs.begin();
        for (auto it = pairs.begin(); it != pairs.end(); ++it) {
            if (it->second > best->second) best = it;
        }
        const auto [left, right] = best->first;
        const std::string merged = left + right;
        add_token(vocab, merged);
        for (Line& line : table) {
            Symbols rewritten;
            for (std::size_t j = 0; j < line.symbols.size();) {
                if (j + 1 < line.symbols.size() && line.symbols[j] == left && line.symbols[j + 1] == right &&
                    allowed(line, j + 1, across)) {
                    rewritten.push_back(merged);
                    j += 2;
                } else {
                    rewritten.push_back(line.symbols[j]);
                    j += 1;
                }
            }
            line.symbols.swap(rewritten);
        }
    }
    const uint64_t learned = vocab.size() - base;
    if (learned <= wanted) return vocab;
    std::vector<uint64_t> uses(vocab.size(), 0);
    for (const auto& [text, count] : lines) {
        for (const int32_t id : encode_greedy(vocab, text).ids) {
            if (id >= 0) uses[static_cast<std::size_t>(id)] += count;
        }
    }
    std::vector<std::size_t> order;
    for (std::size_t id = base; id < vocab.size(); ++id) order.push_back(id);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (uses[a] != uses[b]) return uses[a] < uses[b];
        return a > b;
    });
    const std::set<std::size_t> dropped(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(learned - wanted));
    Vocab kept;
    for (std::size_t id = 0; id < vocab.size(); ++id) {
        if (dropped.count(id) == 0) kept.push_back(vocab[id]);
    }
    return kept;
}

// A whole training call on the corpus bytes: what is learned, then the
// user-defined symbols not yet present, in the order given.
inline Vocab train(std::string_view corpus, uint64_t vocab_size, const std::vector<std::string>& symbols, Mode mode,
                   Pretokenize rule = Pretokenize::whitespace) {
    const auto counts = count_units(corpus, rule);
    Vocab vocab = mode == Mode::WORD            ? train_word(counts, vocab_size)
                  : rule == Pretokenize::superwords ? train_superwords(counts, vocab_size)
                                                    : train_bpe(counts, vocab_size);
    for (const std::string& symbol : symbols) add_token(vocab, symbol);
    return vocab;
}

}  // namespace plain

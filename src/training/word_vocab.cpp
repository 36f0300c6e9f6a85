// WORD mode: the vocabulary is the special tokens, then the corpus's most
// frequent words, then the user-defined symbols.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "training/byte_order.hpp"
#include "training/training.hpp"

namespace quorvel::training {

namespace {

// One word in the ranking, with what most comparisons need at hand.
struct RankedWord {
    uint64_t count;         // occurrences in the corpus
    uint64_t prefix;        // byte_order_prefix of the word
    std::string_view word;  // the word's bytes (in the word table)

    // The ranking: higher count first; equal counts in byte order, which is
    // where a stable sort by count of the byte-ordered word list leaves them.
    // A total order, so a partial sort can pick the top words without
    // sorting them all, and the result never depends on the table's layout.
    bool operator<(const RankedWord& other) const {
        if (count != other.count) return count > other.count;
        if (prefix != other.prefix) return prefix < other.prefix;
        return byte_order_less(word, other.word);
    }
};

}  // namespace

void select_words(const WordCounts& words, uint64_t vocab_size, std::vector<std::string>& vocab,
                  TokenIndex& index) {
    std::vector<RankedWord> ranked;
    ranked.reserve(words.size());
    words.for_each([&](std::string_view word, uint64_t count) {
        ranked.push_back(RankedWord{count, byte_order_prefix(word), word});
    });

    // Only the best vocab_size words can be taken, plus at most as many as the
    // vocabulary already holds (the special tokens, skipped for free).
    const bool unlimited = vocab_size == 0;
    if (!unlimited && vocab_size < ranked.size() && vocab_size + vocab.size() < ranked.size()) {
        const std::size_t wanted = vocab_size + vocab.size();
        std::nth_element(ranked.begin(), ranked.begin() + wanted, ranked.end());
        ranked.resize(wanted);
    }
    std::sort(ranked.begin(), ranked.end());

    vocab.reserve(vocab.size() + ranked.size());
    index.reserve(vocab.size() + ranked.size());
    uint64_t budget = vocab_size;
    for (const RankedWord& entry : ranked) {
        const std::size_t before = vocab.size();
        add_token(vocab, index, entry.word);
        if (vocab.size() == before) continue;  // already there: a special token keeps its id
        if (!unlimited && --budget == 0) break;
    }
}

}  // namespace quorvel::training

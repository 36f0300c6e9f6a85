// WORD mode: the vocabulary is the special tokens, then the corpus's most
// frequent words, then the user-defined symbols.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "training/training.hpp"

namespace quorvel::training {

namespace {

// The ranking: higher count first; equal counts in byte order, which is where a
// stable sort by count of the byte-ordered word list leaves them. Making the
// tie-break explicit lets a partial sort pick the top words without sorting all.
struct RanksBefore {
    const WordCounts& words;
    bool operator()(uint32_t a, uint32_t b) const {
        if (words.count(a) != words.count(b)) return words.count(a) > words.count(b);
        return words.word(a) < words.word(b);  // std::string_view compares bytes unsigned
    }
};

}  // namespace

void select_words(const WordCounts& words, uint64_t vocab_size, std::vector<std::string>& vocab,
                  TokenIndex& index) {
    std::vector<uint32_t> ranked(words.size());
    for (uint32_t i = 0; i < ranked.size(); ++i) ranked[i] = i;

    // Only the best vocab_size words can be taken, plus at most as many as the
    // vocabulary already holds (the special tokens, skipped for free).
    const bool unlimited = vocab_size == 0;
    const RanksBefore ranks_before{words};
    if (!unlimited && vocab_size < ranked.size() && vocab_size + vocab.size() < ranked.size()) {
        const std::size_t wanted = vocab_size + vocab.size();
        std::nth_element(ranked.begin(), ranked.begin() + wanted, ranked.end(), ranks_before);
        ranked.resize(wanted);
    }
    std::sort(ranked.begin(), ranked.end(), ranks_before);

    vocab.reserve(vocab.size() + ranked.size());
    index.reserve(vocab.size() + ranked.size());
    uint64_t budget = vocab_size;
    for (uint32_t i : ranked) {
        const std::string_view word = words.word(i);
        if (find_token(index, word) >= 0) continue;  // a special token keeps its id
        add_token(vocab, index, word);
        if (!unlimited && --budget == 0) break;
    }
}

}  // namespace quorvel::training

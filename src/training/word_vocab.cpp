// WORD mode: the vocabulary is the special tokens, then the corpus's most
// frequent words, then the user-defined symbols.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/byte_order.hpp"
#include "training/training.hpp"

namespace quorvel::training {

namespace {

// One word in the ranking, with what most comparisons need at hand.
struct RankedWord {
    uint64_t count;    // occurrences in the corpus
    ByteOrderKey word; // the word's bytes (in the word table)

    // The ranking: higher count first; equal counts in byte order, which is
    // where a stable sort by count of the byte-ordered word list leaves them.
    // A total order, so a partial sort can pick the top words without
    // sorting them all, and the result never depends on the table's layout.
    bool operator<(const RankedWord& other) const {
        if (count != other.count) return count > other.count;
        return word < other.word;
    }
};

// Calls the cancellation check once every kEvery calls of its own: a corpus
// can hold millions of distinct words, and ranking them all takes seconds, so
// the check runs inside the loops and the sort, not just between them.
class CancelEvery {
public:
    explicit CancelEvery(const CancelCheck& cancel) : cancel_(cancel) {}
    void operator()() {
        if (--left_ == 0) {
            left_ = kEvery;
            cancel_();
        }
    }

private:
    static constexpr uint32_t kEvery = 1 << 14;  // a few milliseconds of work at most
    const CancelCheck& cancel_;
    uint32_t left_ = kEvery;
};

// The lowest count a word needs to be among the `wanted` most frequent words.
// Most words occur only a few times, so a histogram of the counts finds it in
// one pass over the table, and the ranking then only looks at the words that
// reach it.
uint64_t lowest_useful_count(const WordCounts& words, uint64_t wanted, CancelEvery& check) {
    constexpr uint64_t kBuckets = 1 << 12;  // counts from here up share the top bucket
    std::vector<uint64_t> words_with_count(kBuckets, 0);
    words.for_each([&](std::string_view, uint64_t count) {
        check();
        ++words_with_count[std::min(count, kBuckets - 1)];
    });
    uint64_t at_least = 0;
    for (uint64_t count = kBuckets - 1; count > 1; --count) {
        at_least += words_with_count[count];
        if (at_least >= wanted) return count;
    }
    return 1;
}

}  // namespace

void select_words(const WordCounts& words, uint64_t vocab_size, std::vector<std::string>& vocab,
                  TokenIndex& index, const CancelCheck& cancel) {
    CancelEvery check(cancel);
    // Only the best vocab_size words can be taken, plus at most as many as the
    // vocabulary already holds (the special tokens, skipped for free).
    const bool all_words = vocab_size == 0 || vocab_size >= words.size();
    const uint64_t wanted = all_words ? words.size() : vocab_size + vocab.size();
    const uint64_t lowest = all_words ? 1 : lowest_useful_count(words, wanted, check);
    std::vector<RankedWord> ranked;
    ranked.reserve(all_words ? words.size() : wanted);
    words.for_each([&](std::string_view word, uint64_t count) {
        check();
        if (count >= lowest) ranked.push_back(RankedWord{count, ByteOrderKey(word)});
    });
    // The comparison polls too: a check that throws leaves `ranked` shuffled,
    // and it is thrown away with everything else this call built.
    const auto ranks_before = [&](const RankedWord& a, const RankedWord& b) {
        check();
        return a < b;
    };
    if (wanted < ranked.size()) {
        std::nth_element(ranked.begin(), ranked.begin() + wanted, ranked.end(), ranks_before);
        ranked.resize(wanted);
    }
    std::sort(ranked.begin(), ranked.end(), ranks_before);

    vocab.reserve(vocab.size() + ranked.size());
    index.reserve(vocab.size() + ranked.size());
    const bool no_limit = vocab_size == 0;
    uint64_t budget = vocab_size;
    for (const RankedWord& entry : ranked) {
        check();
        const auto next = static_cast<int32_t>(vocab.size());
        if (add_token(vocab, index, entry.word.bytes) != next) continue;  // already there: a special token keeps its id
        if (!no_limit && --budget == 0) break;
    }
}

}  // namespace quorvel::training

// Counts beyond 64 bits: adding word counts and learning merges refuse a total
// that does not fit instead of letting it wrap round to a small number, and
// totals just below the limit still train in the right order.
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/fixed_texts.hpp"
#include "training/training.hpp"

using namespace quorvel;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kHalf = uint64_t{1} << 63;

training::WordCounts counts_of(const std::map<std::string, uint64_t>& counts) {
    training::WordCounts words;
    for (const auto& [word, count] : counts) words.add(word, count);
    return words;
}

// The BPE vocabulary learned from `counts` with room for `vocab_size` entries.
std::vector<std::string> bpe_vocabulary(const std::map<std::string, uint64_t>& counts, uint64_t vocab_size) {
    std::vector<std::string> tokens;
    TokenIndex index;
    seed_special_tokens(tokens, index);
    training::learn_bpe_merges(counts_of(counts), vocab_size, tokens, index);
    return tokens;
}

void test_word_counts_refuse_a_sum_beyond_64_bits() {
    // A short word is kept in its slot, a long one (over 16 bytes) in the arena.
    for (const std::string word : {"w", "a-word-of-more-than-sixteen-bytes"}) {
        training::WordCounts words;
        words.add(word, kMax - 1);
        words.add(word, 1);  // exactly the largest count: kept
        std::map<std::string, uint64_t> seen;
        words.for_each([&](std::string_view w, uint64_t count) { seen[std::string(w)] = count; });
        CHECK_EQ(seen[word], kMax);
        CHECK_THROWS(words.add(word, 1), std::overflow_error, counts_beyond_64_bits(word));
    }
}

void test_pair_counts_refuse_a_sum_beyond_64_bits() {
    // 'ab' occurs twice in "abab": 2 * 2^63 is 2^64, which would wrap to 0
    // and let 'ba' (2^63) be merged first.
    CHECK_THROWS(bpe_vocabulary({{"abab", kHalf}, {"xy", kHalf - 1}}, 100), std::overflow_error,
                 counts_beyond_64_bits("ab"));
    // Over several words: 'ab' once in each of four, 4 * 2^62.
    CHECK_THROWS(bpe_vocabulary({{"ab", kHalf / 2}, {"abc", kHalf / 2}, {"abd", kHalf / 2}, {"abe", kHalf / 2}}, 100),
                 std::overflow_error, counts_beyond_64_bits("ab"));
    // One less and it fits: 'ab' is merged first, with 2^64 - 1.
    const auto trained =
        bpe_vocabulary({{"ab", kHalf / 2 - 1}, {"abc", kHalf / 2}, {"abd", kHalf / 2}, {"abe", kHalf / 2}}, 10);
    CHECK_EQ(trained.back(), std::string("ab"));
}

void test_counts_just_below_the_limit_train_in_order() {
    // 'ab' counts 2^64 - 2 (twice in "abab"), the largest pair; then 'abab'
    // (2^63 - 1) before 'xy' (2^63 - 2).
    const std::vector<std::string> expected{"<pad>", "<unk>", "<sos>", "<eos>", "a", "b", "x", "y", "ab", "abab", "xy"};
    CHECK_EQ(bpe_vocabulary({{"abab", kHalf - 1}, {"xy", kHalf - 2}}, 100), expected);
    // One word whose one pair counts the largest 64-bit number.
    CHECK_EQ(bpe_vocabulary({{"ab", kMax}}, 100),
             (std::vector<std::string>{"<pad>", "<unk>", "<sos>", "<eos>", "a", "b", "ab"}));
}

void test_word_mode_ranks_counts_up_to_the_limit() {
    std::vector<std::string> tokens;
    TokenIndex index;
    seed_special_tokens(tokens, index);
    training::select_words(counts_of({{"rare", 1}, {"most", kMax}, {"half", kHalf}}), 0, tokens, index);
    CHECK_EQ(tokens, (std::vector<std::string>{"<pad>", "<unk>", "<sos>", "<eos>", "most", "half", "rare"}));
}

}  // namespace

int main() {
    test_word_counts_refuse_a_sum_beyond_64_bits();
    test_pair_counts_refuse_a_sum_beyond_64_bits();
    test_counts_just_below_the_limit_train_in_order();
    test_word_mode_ranks_counts_up_to_the_limit();
    return check::exit_code("count_overflow_test");
}

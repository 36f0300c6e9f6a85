// BPE learners with 64-bit positions against the 32-bit ones that train every
// corpus of today's sizes: the same vocabulary, for words, pieces and
// superwords, on random corpora large enough for chained lists, compaction
// and long chains; also with the words laid out beyond slot 2^32, where every
// position needs its upper bits. And where the choice of width switches.
#include <cstdio>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "training/merge_learner.hpp"
#include "training/pretokenize.hpp"
#include "training/training.hpp"

using namespace quorvel;
using training::Pretokenize;

namespace {

// Lines of words drawn with a skewed law from a list of random words (runs of
// one byte, repeated units, multibyte characters), one or two spaces apart.
std::vector<std::string> random_lines(std::mt19937_64& rng) {
    const std::vector<std::string> parts = {"a", "b", "ab", "aaaa", "abab", "c", "\xc3\xa9", "\xe4\xb8\xad", "th", "e"};
    std::vector<std::string> words(50 + rng() % 400);
    for (std::string& word : words) {
        for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) word += parts[rng() % parts.size()];
    }
    std::vector<std::string> lines(200 + rng() % 800);
    for (std::string& line : lines) {
        for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) {
            // The product of two uniform draws favours the first words.
            const std::size_t at = (rng() % words.size()) * (rng() % words.size()) / words.size();
            line += (line.empty() ? "" : rng() % 8 == 0 ? "  " : " ") + words[at];
        }
    }
    return lines;
}

// The units of `lines` as `rule` cuts them, counted.
training::WordCounts units_of(const std::vector<std::string>& lines, Pretokenize rule) {
    training::WordCounts units;
    const auto add = [&](std::string_view unit) { units.add(unit, 1); };
    for (const std::string& line : lines) {
        if (rule == Pretokenize::kSuperwords) {
            add(line);
        } else if (rule == Pretokenize::kLeadingSpace) {
            training::for_each_leading_space_piece(line, add);
        } else {
            for_each_word(line, add);
        }
    }
    return units;
}

std::vector<std::string> learned(const std::vector<std::string>& lines, Pretokenize rule, uint64_t vocab_size,
                                 unsigned threads = 1) {
    return training::learn_vocabulary(units_of(lines, rule), vocab_size, {}, TokenizerMode::BPE, {}, {}, rule, threads)
        ->tokens;
}

constexpr std::pair<Pretokenize, const char*> kRules[] = {
    {Pretokenize::kWhitespace, "whitespace"}, {Pretokenize::kLeadingSpace, "leading_space"},
    {Pretokenize::kSuperwords, "superwords"}};

void test_wide_positions_learn_what_narrow_ones_do() {
    std::mt19937_64 rng(64);
    const uint64_t sizes[] = {300, 600, 1200, 3000};
    for (int round = 0; round < 24; ++round) {
        const auto lines = random_lines(rng);
        const uint64_t vocab_size = sizes[rng() % std::size(sizes)];
        for (const auto& [rule, name] : kRules) {
            const check::Context context("round " + std::to_string(round) + ", " + name);
            const auto narrow = learned(lines, rule, vocab_size);
            training::set_wide_positions_for_testing(true);
            CHECK_EQ(learned(lines, rule, vocab_size), narrow);
            CHECK_EQ(learned(lines, rule, vocab_size, 3), narrow);  // a wide learner's passes on several threads
            training::set_wide_positions_for_testing(false);
        }
    }
}

// AddressSanitizer writes the shadow of every byte allocated, 2 GiB for the
// slots reserved below: the case beyond 32 bits is left to the plain build.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(UNDER_ADDRESS_SANITIZER)
constexpr bool kReservingCostsMemory = true;
#else
constexpr bool kReservingCostsMemory = false;
#endif

// The words laid out from slot 2^32 on: the slots before are reserved but
// never touched, so only address space is taken; a machine that cannot
// reserve it skips the case.
void test_positions_beyond_32_bits() {
    if (kReservingCostsMemory) return;
    std::mt19937_64 rng(4096);
    for (int round = 0; round < 3; ++round) {
        const auto lines = random_lines(rng);
        for (const auto& [rule, name] : kRules) {
            const check::Context context("beyond 32 bits, round " + std::to_string(round) + ", " + name);
            const auto narrow = learned(lines, rule, 1000);
            training::set_wide_positions_for_testing(true, uint64_t{1} << 32);
            try {
                CHECK_EQ(learned(lines, rule, 1000), narrow);
            } catch (const std::bad_alloc&) {
                std::printf("wide_positions_test: no address space for 2^32 unused slots, case skipped\n");
            }
            training::set_wide_positions_for_testing(false);
        }
    }
}

void test_width_switches_at_the_limit() {
    CHECK(training::narrow_positions_fit(0xfffffffeU));
    CHECK(!training::narrow_positions_fit(0xffffffffU));
    // One slot before the first word, and each word of two or more bytes with the boundary after it.
    training::WordCounts words;
    for (const char* word : {"ab", "c", "xyz", "ab"}) words.add(word, 1);
    CHECK_EQ(training::slots_of(words), uint64_t{1 + 3 + 4});
}

}  // namespace

int main() {
    test_width_switches_at_the_limit();
    test_wide_positions_learn_what_narrow_ones_do();
    test_positions_beyond_32_bits();
    return check::exit_code("wide_positions_test");
}

// The BPE prefix index as a vocabulary builds it: only when encoding needs
// it, once, from any number of threads; a build stopped by its cancellation
// check leaves none and can be run again; long entries that share little
// cost memory in proportion to their bytes.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "stopping_check.hpp"
#include "model/vocabulary.hpp"

using namespace quorvel;

namespace {

using Stopped = check::Stopped;
using Counter = check::StoppingCheck;

// `count` entries of `length` random hexadecimal digits: long entries that
// share only their first few bytes, the trie's costliest shape per byte.
std::vector<std::string> random_hex_entries(std::size_t count, std::size_t length, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> entries(count, std::string(length, '0'));
    for (std::string& entry : entries) {
        for (char& c : entry) c = "0123456789abcdef"[rng() % 16];
    }
    return entries;
}

std::vector<int32_t> ids_of(const Vocabulary& vocabulary, const std::string& text) {
    std::vector<int32_t> ids;
    vocabulary.encode_ids(text, ids);
    return ids;
}

// A text made of pieces of the entries and random digits between them.
std::string text_over(const std::vector<std::string>& entries, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        const std::string& entry = entries[rng() % entries.size()];
        const std::size_t from = rng() % entry.size();
        text += entry.substr(from, rng() % (entry.size() - from + 1));
        for (std::size_t j = rng() % 4; j > 0; --j) text += "0123456789abcdef"[rng() % 16];
    }
    return text;
}

void test_decoding_never_builds_it() {
    const Vocabulary vocabulary(random_hex_entries(1000, 50, 1), TokenizerMode::BPE);
    CHECK(vocabulary.decode_ids(std::vector<int32_t>{3, 5}).size() == 100);
    CHECK(vocabulary.find(vocabulary.tokens[7]) == 7);
    CHECK(!vocabulary.encoding_prepared());
    // The first encode builds it; a WORD vocabulary has nothing to build.
    CHECK_EQ(ids_of(vocabulary, vocabulary.tokens[9]), std::vector<int32_t>{9});
    CHECK(vocabulary.encoding_prepared());
    const Vocabulary words(std::vector<std::string>{"a", "b"}, TokenizerMode::WORD);
    words.prepare_encoding();
    CHECK_EQ(words.prefix_index().memory_bytes(), std::size_t{0});
}

void test_a_cancelled_build_leaves_none_and_runs_again() {
    const std::vector<std::string> entries = random_hex_entries(2000, 100, 2);
    const std::string text = text_over(entries, 3);
    const Vocabulary reference(entries, TokenizerMode::BPE);
    const std::vector<int32_t> expected = ids_of(reference, text);

    // The build polls as it goes: every few ten thousand trie nodes at most
    // (here some 190,000 nodes).
    Counter counting;
    const Vocabulary polled(entries, TokenizerMode::BPE);
    polled.prepare_encoding(counting.check());
    CHECK_THAT(counting.calls >= 8, "polls during the build: " + std::to_string(counting.calls));

    // Stopped at each poll in turn, evenly spread: nothing is built, and the
    // next call builds the same index.
    for (uint64_t stop_at = 1; stop_at <= counting.calls; stop_at += 1 + counting.calls / 6) {
        const Vocabulary vocabulary(entries, TokenizerMode::BPE);
        Counter stopping{0, stop_at};
        bool stopped = false;
        try {
            vocabulary.prepare_encoding(stopping.check());
        } catch (const Stopped&) {
            stopped = true;
        }
        CHECK_THAT(stopped && !vocabulary.encoding_prepared(), "stopped at poll " + std::to_string(stop_at));
        vocabulary.prepare_encoding();
        CHECK_THAT(ids_of(vocabulary, text) == expected, "built again after poll " + std::to_string(stop_at));
    }
}

void test_threads_share_one_build() {
    const std::vector<std::string> entries = random_hex_entries(3000, 40, 4);
    const std::string text = text_over(entries, 5);
    const std::vector<int32_t> expected = ids_of(Vocabulary(entries, TokenizerMode::BPE), text);
    const Vocabulary vocabulary(entries, TokenizerMode::BPE);
    std::vector<std::vector<int32_t>> results(4);
    std::vector<std::thread> threads;
    for (std::vector<int32_t>& result : results) {
        threads.emplace_back([&] { vocabulary.encode_ids(text, result); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::vector<int32_t>& result : results) CHECK(result == expected);
}

void test_memory_follows_the_entries_bytes() {
    // Long entries that share little: a slot, a link and about one pop cell
    // per byte, whatever the number of entries.
    for (const std::size_t count : {std::size_t{2000}, std::size_t{20000}}) {
        const std::vector<std::string> entries = random_hex_entries(count, 100, 6);
        const Vocabulary vocabulary(entries, TokenizerMode::BPE);
        const double per_byte = static_cast<double>(vocabulary.prefix_index().memory_bytes()) / (100.0 * count);
        CHECK_THAT(per_byte < 28, std::to_string(count) + " entries: " + std::to_string(per_byte) + " bytes per byte");
    }
}

}  // namespace

int main() {
    test_decoding_never_builds_it();
    test_a_cancelled_build_leaves_none_and_runs_again();
    test_threads_share_one_build();
    test_memory_follows_the_entries_bytes();
    return check::exit_code("prefix_index_test");
}

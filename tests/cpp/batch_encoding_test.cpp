// Encoding on several threads against encoding text by text: random
// vocabularies (entries holding separators and line feeds included), texts
// cut into tiny pieces, every thread count.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "model/batch_encoding.hpp"
#include "model/vocabulary.hpp"

using quorvel::TokenizerMode;
using quorvel::Vocabulary;

namespace {

// Encodes the text with a single encode_ids call into a fresh vector; every other path in these
// tests is compared against this result.
std::vector<int32_t> whole(const Vocabulary& vocabulary, std::string_view text) {
    std::vector<int32_t> ids;
    vocabulary.encode_ids(text, ids);
    return ids;
}

// Sizes the vector by total_ids and copies every id of the batch into it, so a batch can be
// compared with one flat list of ids.
std::vector<int32_t> all_ids(const quorvel::EncodedBatch& batch) {
    std::vector<int32_t> ids(batch.total_ids());
    batch.copy_ids_to(ids.data());
    return ids;
}

void test_pieces_encode_like_the_whole() {
    std::mt19937 random(31337);
    // The length is given explicitly because the embedded NUL would otherwise end the literal; the
    // seven bytes include a NUL and a lone 0xc3.
    const std::string alphabet("ab \n\t\0\xc3", 7);
    auto random_string = [&](std::size_t max_length) {
        // The length runs from 0 to max_length inclusive, so empty strings, and so empty tokens,
        // also occur.
        std::string s(random() % (max_length + 1), ' ');
        // Half the draws pick only from the first three bytes ('a', 'b', space), which makes
        // vocabulary matches frequent; the other half use all seven bytes.
        for (char& c : s) c = alphabet[random() % (random() % 2 ? alphabet.size() : 3)];
        return s;
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> tokens;
        for (std::size_t i = random() % 30; i > 0; --i) tokens.push_back(random_string(5));
        // Every third round adds "<unk>", so vocabularies both with and without it are tried.
        if (round % 3 == 0) tokens.push_back("<unk>");
        const Vocabulary vocabulary(tokens, round % 2 ? TokenizerMode::BPE : TokenizerMode::WORD);
        const std::string text = random_string(200);
        std::vector<int32_t> from_pieces;
        // Each piece is encoded on its own and its ids appended; the total must equal encoding the
        // whole text, so no cut may fall where an encoding would look across it.
        for (std::string_view piece : quorvel::cut_text_into_pieces(vocabulary, text, 1 + random() % 8)) {
            vocabulary.encode_ids(piece, from_pieces);
        }
        const check::Context context("pieces, round " + std::to_string(round));
        CHECK_EQ(from_pieces, whole(vocabulary, text));
    }
}

// Long texts are walked in several lanes side by side (pieces cut at bytes no
// long entry holds); the ids must be those of one walk through the whole text.
void test_lanes_like_one_walk() {
    std::mt19937 random(2027);
    const std::string alphabet("ab \n\0\xc3", 6);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> tokens;
        for (std::size_t i = random() % 40; i > 0; --i) {
            // Every fourth round allows tokens of up to 40 bytes, the others up to 6; odd rounds
            // draw from all six alphabet bytes, even rounds only from 'a' and 'b'.
            std::string token(1 + random() % (round % 4 == 0 ? 40 : 6), ' ');
            for (char& c : token) c = alphabet[random() % (round % 2 ? alphabet.size() : 2)];
            tokens.push_back(token);
        }
        const Vocabulary vocabulary(tokens, TokenizerMode::BPE);
        // The text is 20000 to 69999 bytes long.
        std::string text(20000 + random() % 50000, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        std::vector<int32_t> one_walk;
        // The ids of one walk of the prefix index through the whole text are the reference that
        // encode_ids must reproduce.
        vocabulary.prefix_index().cut(text, vocabulary.unk_id, one_walk);
        const check::Context context("lanes, round " + std::to_string(round));
        CHECK_EQ(whole(vocabulary, text), one_walk);
    }
}

void test_threads_give_the_same_ids() {
    std::mt19937 random(4);
    std::vector<std::string> tokens{"<unk>", "a", "b", "ab", "ba", "aba", " ", "a b"};
    for (const TokenizerMode mode : {TokenizerMode::WORD, TokenizerMode::BPE}) {
        const Vocabulary vocabulary(tokens, mode);
        std::vector<std::string> texts(5000);
        std::size_t total = 0;
        for (std::string& text : texts) {
            // Each text has 0 to 399 bytes drawn from "ab \n".
            for (std::size_t i = random() % 400; i > 0; --i) text += "ab \n"[random() % 4];
            total += text.size();
        }
        std::vector<int32_t> expected;
        // Offsets start at 0 and record the running id count after each text, so text i owns
        // expected[offsets[i], offsets[i+1]).
        std::vector<int64_t> offsets{0};
        for (const std::string& text : texts) {
            vocabulary.encode_ids(text, expected);
            offsets.push_back(static_cast<int64_t>(expected.size()));
        }
        const std::vector<std::size_t> hints(texts.size(), 200);
        std::string long_text;
        // The same texts joined into one string give the reference for encode_long_text.
        for (const std::string& text : texts) long_text += text;
        const std::vector<int32_t> long_expected = whole(vocabulary, long_text);
        for (unsigned threads : {1U, 2U, 7U}) {
            const auto batch = quorvel::encode_batch(
                vocabulary, texts.size(), [&](std::size_t i, std::string&) -> std::string_view { return texts[i]; },
                hints, threads);
            const check::Context context(std::string(mode == TokenizerMode::WORD ? "WORD" : "BPE") + ", " +
                                         std::to_string(threads) + " threads");
            CHECK_EQ(all_ids(batch), expected);
            CHECK_EQ(batch.offsets(), offsets);
            std::vector<int32_t> visited;
            // Joining the spans that for_each_text passes, in the order it passes them, must
            // rebuild the flat id list.
            batch.for_each_text([&](std::span<const int32_t> ids) { visited.insert(visited.end(), ids.begin(), ids.end()); });
            CHECK_EQ(visited, expected);
            CHECK_EQ(all_ids(quorvel::encode_long_text(vocabulary, long_text, threads)), long_expected);
        }
    }
}

// A long text on several threads is cut into pieces that tasks walk four at
// a time, side by side: any number of pieces, a last task with fewer.
void test_long_texts_of_any_piece_count() {
    std::mt19937 random(7);
    const std::vector<std::string> tokens{"<unk>", "a", "b", "ab", "ba", "aba", "bab", "abab"};
    for (const TokenizerMode mode : {TokenizerMode::WORD, TokenizerMode::BPE}) {
        const Vocabulary vocabulary(tokens, mode);
        for (std::size_t pieces = 1; pieces <= 9; ++pieces) {
            // The length is pieces × 65536 plus under 1000 bytes, for piece counts 1 through 9.
            std::string text((pieces << 16) + random() % 1000, ' ');
            for (char& c : text) c = "ab \n"[random() % 4];
            const check::Context context(std::string(mode == TokenizerMode::WORD ? "WORD" : "BPE") + ", about " +
                                         std::to_string(pieces) + " pieces");
            for (unsigned threads : {2U, 3U}) {
                CHECK_EQ(all_ids(quorvel::encode_long_text(vocabulary, text, threads)), whole(vocabulary, text));
            }
        }
    }
}

void test_an_empty_batch_gives_empty_results() {
    const Vocabulary vocabulary(std::vector<std::string>{"a", "b"}, TokenizerMode::BPE);
    // A thread count of 0 is included; even an empty batch keeps the single leading offset 0.
    for (unsigned threads : {0U, 1U, 7U}) {
        const auto batch = quorvel::encode_batch(
            vocabulary, 0, [](std::size_t, std::string&) -> std::string_view { return "a"; }, {}, threads);
        const check::Context context("an empty batch on " + std::to_string(threads) + " threads");
        CHECK_EQ(batch.text_count(), std::size_t{0});
        CHECK_EQ(batch.total_ids(), std::size_t{0});
        CHECK_EQ(batch.offsets(), std::vector<int64_t>{0});
    }
}

void test_failures_and_cancellation_stop_the_batch() {
    const Vocabulary vocabulary(std::vector<std::string>{"a"}, TokenizerMode::BPE);
    // 100000 texts on 4 threads; the callback fails at text 77777, far into the batch, and that
    // exception must reach the caller.
    const std::vector<std::string> texts(100000, std::string(100, 'a'));
    bool refused = false;
    try {
        quorvel::encode_batch(
            vocabulary, texts.size(),
            [&](std::size_t i, std::string&) -> std::string_view {
                if (i == 77777) throw std::runtime_error("refused");
                return texts[i];
            },
            {}, 4);
    } catch (const std::runtime_error& error) {
        // Matching what() confirms the caught exception is the callback's own, not some other
        // runtime_error.
        refused = std::string(error.what()) == "refused";
    }
    CHECK_THAT(refused, "a text's refusal fails the batch");

    int calls = 0;
    struct Stop {};
    // A captureless lambda, so it converts to the function pointer CancelCheck takes; it counts
    // its calls through `calls` and throws on the third.
    const quorvel::CancelCheck stop_third([](void* context) {
        if (++*static_cast<int*>(context) == 3) throw Stop{};
    }, &calls);
    bool stopped = false;
    try {
        // 50 << 20 is 52428800 bytes on two threads; the check must be polled at least three times
        // for Stop to be thrown, and Stop, not being a std::exception, must come out unchanged.
        quorvel::encode_long_text(vocabulary, std::string(50 << 20, 'a'), 2, stop_third);
    } catch (const Stop&) {
        stopped = true;
    }
    CHECK_THAT(stopped, "a cancellation stops a long text");
}

}  // namespace

// Every test runs even after failures, since a failing check does not stop the program; exit_code
// returns 0 only when all checks passed.
int main() {
    test_pieces_encode_like_the_whole();
    test_long_texts_of_any_piece_count();
    test_lanes_like_one_walk();
    test_threads_give_the_same_ids();
    test_an_empty_batch_gives_empty_results();
    test_failures_and_cancellation_stop_the_batch();
    return check::exit_code("batch_encoding_test");
}

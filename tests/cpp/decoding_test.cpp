// Decoding sized then written in place (IdDecoder), against the plain rules on
// random vocabularies (empty entries and ones longer than the block decoding
// copies at once included): the size is the text's, the text is the plain
// rules' whether the ids come at once or in parts, and a write given less
// room than the text stops at the room's end, leaving the bytes after it alone.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "model/decoding.hpp"
#include "plain_rules.hpp"

using quorvel::IdDecoder;
using quorvel::TokenizerMode;
using quorvel::Vocabulary;

namespace {

std::vector<std::string> random_tokens(std::mt19937& random) {
    const std::size_t lengths[] = {0, 1, 2, 5, 15, 16, 17, 40};
    std::vector<std::string> tokens(random() % 12);
    for (std::string& token : tokens) {
        token.resize(lengths[random() % 8]);
        for (char& byte : token) byte = static_cast<char>('a' + random() % 3);
    }
    return tokens;
}

std::vector<int32_t> random_ids(std::mt19937& random, std::size_t size) {
    std::vector<int32_t> ids(random() % 30);
    for (int32_t& id : ids) id = static_cast<int32_t>(random() % (size + 4)) - 2;
    if (!ids.empty() && random() % 4 == 0) ids[0] = random() % 2 ? INT32_MIN : INT32_MAX;
    return ids;
}

void test_random_against_plain_rules() {
    std::mt19937 random(2024);
    for (int round = 0; round < 2000; ++round) {
        check::Context context("round " + std::to_string(round));
        const std::vector<std::string> tokens = random_tokens(random);
        const TokenizerMode mode = round % 2 ? TokenizerMode::BPE : TokenizerMode::WORD;
        const plain::Mode plain_mode = round % 2 ? plain::Mode::BPE : plain::Mode::WORD;
        const Vocabulary vocabulary(tokens, mode);
        const std::vector<int32_t> ids = random_ids(random, tokens.size());
        const std::string expected = plain::decode_ids(tokens, ids, plain_mode);

        CHECK_EQ(IdDecoder(vocabulary).size(ids), expected.size());
        CHECK_EQ(vocabulary.decode_ids(ids), expected);

        // In two parts: the second part's text continues the first's.
        const std::size_t cut = ids.empty() ? 0 : random() % (ids.size() + 1);
        IdDecoder parts(vocabulary);
        std::string text;
        parts.decode(std::span<const int32_t>(ids).first(cut), text);
        parts.decode(std::span<const int32_t>(ids).subspan(cut), text);
        CHECK_EQ(text, expected);

        // Less room than the text: what fits of it, and nothing past the room.
        const std::size_t room = expected.empty() ? 0 : random() % expected.size();
        std::string out(room + 64, '#');
        char* end = IdDecoder(vocabulary).write(ids, out.data(), out.data() + room);
        CHECK(end <= out.data() + room);
        CHECK_EQ(out.substr(0, static_cast<std::size_t>(end - out.data())),
                 expected.substr(0, static_cast<std::size_t>(end - out.data())));
        CHECK_EQ(out.substr(room), std::string(64, '#'));
    }
}

}  // namespace

int main() {
    test_random_against_plain_rules();
    return check::exit_code("decoding_test");
}

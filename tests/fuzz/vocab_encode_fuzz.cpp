// Fuzz target: arbitrary bytes as a vocabulary file, then encoding and decoding
// of arbitrary text with that vocabulary in WORD and in BPE mode.
//
// Input: the vocabulary file, then the separator "\n#text#\n", then the text.
// Without the separator the whole input is both the file and the text.
//
// Checks, against the plain rules (tests/cpp/plain_rules.hpp): loading gives
// the file's non-empty lines; the queries agree with them; saving writes them
// back; both encodings make the same cut, with ids inside the vocabulary or the
// unknown id; the cut is the greedy longest match (BPE) or the words looked up
// whole (WORD); decoding gives the text back where nothing was unknown (BPE);
// any ids, in range or not, decode to their entries or "<unk>", and any
// tokens (the text's lines) to themselves or "<unk>".
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "model/tokenizer_model.hpp"
#include "plain_rules.hpp"

using quorvel::TokenizerMode;
using quorvel::TokenizerModel;

namespace {

constexpr std::string_view kSeparator = "\n#text#\n";

void check_mode(TokenizerMode mode, std::string_view file, std::string_view text) {
    const bool word_mode = mode == TokenizerMode::WORD;
    const plain::Mode plain_mode = word_mode ? plain::Mode::WORD : plain::Mode::BPE;
    TokenizerModel model;
    if (!word_mode) {
        // Training sets the mode; loading keeps it.
        model.train_from_textfile(fuzz::scratch("empty.txt"), 0, {}, TokenizerMode::BPE);
    }
    model.load_model(fuzz::scratch("vocab.txt"));

    // Loading and the queries.
    const std::vector<std::string> vocab = plain::load_vocabulary(file);
    const auto index = plain::index_of(vocab);
    const int32_t unk_id = plain::find(index, plain::kUnknown);
    const auto size = static_cast<int32_t>(vocab.size());
    CHECK_EQ(model.get_vocab(), vocab);
    CHECK_EQ(model.get_token_size(), size);
    for (int32_t id = 0; id < size; ++id) {
        CHECK_EQ(model.id_to_token(id), vocab[static_cast<std::size_t>(id)]);
        CHECK_EQ(model.token_to_id(vocab[static_cast<std::size_t>(id)]), index.at(vocab[static_cast<std::size_t>(id)]));
    }
    CHECK_EQ(model.id_to_token(-1), plain::kUnknown);
    CHECK_EQ(model.id_to_token(size), plain::kUnknown);
    const int32_t text_id = plain::find(index, std::string(text));
    CHECK_EQ(model.token_to_id(text), text_id >= 0 ? text_id : unk_id);

    // Saving writes the entries back.
    model.save_model(fuzz::scratch("saved.txt"));
    CHECK_EQ(fuzz::read_file(fuzz::scratch("saved.txt")), plain::vocabulary_file(vocab));

    // Encoding: one cut for both operations, the one the plain rule makes.
    const std::vector<int32_t> ids = model.encode_as_ids(text);
    const std::vector<std::string> tokens = model.encode_as_tokens(text);
    CHECK_EQ(ids.size(), tokens.size());
    for (const int32_t id : ids) CHECK((id >= 0 && id < size) || id == unk_id);
    const plain::Encoding expected = plain::encode(vocab, text, plain_mode);
    CHECK_EQ(tokens, expected.tokens);
    CHECK_EQ(ids, expected.ids);

    // Decoding what was encoded.
    const std::string decoded = model.decode_ids(ids);
    CHECK_EQ(decoded, plain::decode_ids(vocab, ids, plain_mode));
    CHECK_EQ(model.decode_tokens(tokens), decoded);
    if (!word_mode && !expected.any_unknown) CHECK_EQ(decoded, text);

    // Decoding arbitrary ids: the text's bytes read four at a time.
    std::vector<int32_t> any_ids(text.size() / 4);
    if (!any_ids.empty()) std::memcpy(any_ids.data(), text.data(), any_ids.size() * 4);
    CHECK_EQ(model.decode_ids(any_ids), plain::decode_ids(vocab, any_ids, plain_mode));

    // Decoding arbitrary tokens: the text's lines, entries or not, empty ones included.
    const std::vector<std::string> any_tokens = plain::lines_of(text);
    CHECK_EQ(model.decode_tokens(any_tokens), plain::decode_tokens(vocab, any_tokens, plain_mode));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    fuzz::write_file(fuzz::scratch("empty.txt"), "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view file = input;
    std::string_view text = input;
    if (const std::size_t at = input.find(kSeparator); at != std::string_view::npos) {
        file = input.substr(0, at);
        text = input.substr(at + kSeparator.size());
    }
    fuzz::write_file(fuzz::scratch("vocab.txt"), file);
    check_mode(TokenizerMode::WORD, file, text);
    check_mode(TokenizerMode::BPE, file, text);
    return 0;
}

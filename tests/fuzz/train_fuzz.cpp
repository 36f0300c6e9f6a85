// Fuzz target: training in WORD and in BPE mode on arbitrary corpus bytes, with
// an arbitrary vocabulary size and arbitrary user-defined symbols.
//
// Input: two bytes of vocabulary size (little-endian, taken modulo 2000); one
// byte whose value modulo 8 is the number of user-defined symbols; each symbol
// as one length byte (modulo 16) and that many bytes; the rest is the corpus.
//
// Checks: a symbol that is empty or holds a line feed is refused with
// std::invalid_argument and the model is unchanged; otherwise the vocabulary is
// the one the plain rules (tests/cpp/plain_rules.hpp) give; it starts with the
// special tokens, holds no entry twice and agrees with the queries; the
// user-defined symbols change nothing of what is learned and follow it; every
// BPE entry after the corpus bytes is a concatenation that occurs inside a
// corpus word; the vocabulary file round-trips into a new model; encoding the
// corpus with the trained model makes the cut the plain rules make, and
// decoding it gives what they give.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fuzz_support.hpp"
#include "model/tokenizer_model.hpp"
#include "plain_rules.hpp"

using quorvel::TokenizerMode;
using quorvel::TokenizerModel;

namespace {

struct Arguments {
    uint64_t vocab_size = 0;
    std::vector<std::string> symbols;
    std::string_view corpus;
};

Arguments parse(std::string_view input) {
    Arguments args;
    auto take_byte = [&input]() -> unsigned {
        if (input.empty()) return 0;
        const auto byte = static_cast<unsigned char>(input[0]);
        input.remove_prefix(1);
        return byte;
    };
    const unsigned low = take_byte();
    const unsigned high = take_byte();
    args.vocab_size = (low | (high << 8)) % 2000;
    const unsigned count = take_byte() % 8;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t wanted = take_byte() % 16;
        const std::size_t length = std::min(wanted, input.size());
        args.symbols.emplace_back(input.substr(0, length));
        input.remove_prefix(length);
    }
    args.corpus = input;
    return args;
}

bool acceptable_symbol(const std::string& symbol) {
    return !symbol.empty() && symbol.find('\n') == std::string::npos;
}

// A fresh model after training in `mode`.
std::vector<std::string> trained_vocab(uint64_t vocab_size, const std::vector<std::string>& symbols,
                                       TokenizerMode mode) {
    TokenizerModel model;
    model.train_from_textfile(fuzz::scratch("corpus.txt"), vocab_size, symbols, mode);
    return model.get_vocab();
}

void check_mode(TokenizerModel& model, const Arguments& args, TokenizerMode mode) {
    const bool word_mode = mode == TokenizerMode::WORD;
    const plain::Mode plain_mode = word_mode ? plain::Mode::WORD : plain::Mode::BPE;
    const std::string corpus_path = fuzz::scratch("corpus.txt");

    // Refused symbols: nothing changes, and training goes on with the others.
    std::vector<std::string> symbols;
    for (const auto& symbol : args.symbols) {
        if (acceptable_symbol(symbol)) symbols.push_back(symbol);
    }
    if (symbols.size() != args.symbols.size()) {
        const std::vector<std::string> before = model.get_vocab();
        bool refused = false;
        try {
            model.train_from_textfile(corpus_path, args.vocab_size, args.symbols, mode);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        CHECK(refused);
        CHECK_EQ(model.get_vocab(), before);
    }

    model.train_from_textfile(corpus_path, args.vocab_size, symbols, mode);
    const std::vector<std::string> vocab = model.get_vocab();

    // The whole vocabulary, as the plain rules build it.
    CHECK_EQ(vocab, plain::train(args.corpus, args.vocab_size, symbols, plain_mode));

    // Invariants that hold whatever the rules of choice: the special tokens
    // first, no entry twice, the queries agree with the list.
    CHECK(vocab.size() >= 4);
    CHECK_EQ(std::vector<std::string>(vocab.begin(), vocab.begin() + std::min<std::size_t>(4, vocab.size())),
             plain::kSpecialTokens);
    CHECK_EQ(std::unordered_set<std::string>(vocab.begin(), vocab.end()).size(), vocab.size());
    CHECK_EQ(model.get_token_size(), static_cast<int32_t>(vocab.size()));
    for (std::size_t i = 0; i < vocab.size(); ++i) {
        CHECK_EQ(model.token_to_id(vocab[i]), static_cast<int32_t>(i));
        CHECK_EQ(model.id_to_token(static_cast<int32_t>(i)), vocab[i]);
    }

    // The user-defined symbols change nothing of what is learned; those not
    // learned follow it, once each, in the order given.
    const std::vector<std::string> without_symbols =
        symbols.empty() ? vocab : trained_vocab(args.vocab_size, {}, mode);
    std::vector<std::string> appended = without_symbols;
    for (const auto& symbol : symbols) plain::add_token(appended, symbol);
    CHECK_EQ(vocab, appended);

    if (!word_mode) {
        // After the special tokens: every corpus byte once, then merged entries,
        // each made of two or more bytes that occur together inside a corpus word.
        const auto counts = plain::count_words(args.corpus);
        std::unordered_set<char> corpus_bytes;
        for (const auto& [word, count] : counts) corpus_bytes.insert(word.begin(), word.end());
        const std::size_t merged_from = 4 + corpus_bytes.size();
        CHECK(without_symbols.size() >= merged_from);
        for (std::size_t i = 4; i < without_symbols.size(); ++i) {
            const std::string& entry = without_symbols[i];
            if (i < merged_from) {
                CHECK(entry.size() == 1 && corpus_bytes.count(entry[0]) == 1);
                continue;
            }
            bool occurs = false;
            for (const auto& [word, count] : counts) {
                if (word.find(entry) != std::string::npos) {
                    occurs = true;
                    break;
                }
            }
            CHECK(entry.size() >= 2 && occurs);
        }
        // Merging stops short of the size asked for only when every word is one symbol.
        if (without_symbols.size() < args.vocab_size) {
            const std::unordered_set<std::string> entries(without_symbols.begin(), without_symbols.end());
            for (const auto& [word, count] : counts) CHECK(entries.count(word) == 1);
        }
    }

    // The vocabulary file: saved, then loaded into a new model, gives it back.
    model.save_model(fuzz::scratch("saved.txt"));
    CHECK_EQ(fuzz::read_file(fuzz::scratch("saved.txt")), plain::vocabulary_file(vocab));
    TokenizerModel loaded;
    loaded.load_model(fuzz::scratch("saved.txt"));
    CHECK_EQ(loaded.get_vocab(), vocab);

    // Encoding the corpus with what was learned from it.
    const plain::Encoding cut = plain::encode(vocab, args.corpus, plain_mode);
    CHECK_EQ(model.encode_as_tokens(args.corpus), cut.tokens);
    const std::vector<int32_t> ids = model.encode_as_ids(args.corpus);
    CHECK_EQ(ids, cut.ids);
    CHECK_EQ(model.decode_ids(ids), plain::decode_ids(vocab, ids, plain_mode));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const Arguments args = parse(std::string_view(reinterpret_cast<const char*>(data), size));
    fuzz::write_file(fuzz::scratch("corpus.txt"), args.corpus);
    // One model through both trainings: each starts from scratch.
    TokenizerModel model;
    check_mode(model, args, TokenizerMode::WORD);
    check_mode(model, args, TokenizerMode::BPE);
    return 0;
}

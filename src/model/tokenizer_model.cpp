// Construction and seeding of the special tokens.
#include "model/tokenizer_model.hpp"

#include <utility>

#include "model/fixed_texts.hpp"

namespace quorvel {

namespace {
// Room for small vocabularies to grow without reallocating.
constexpr std::size_t kInitialCapacity = 1024;
}  // namespace

void seed_special_tokens(std::vector<std::string>& vocab, TokenIndex& index) {
    if (!vocab.empty()) return;
    for (std::string_view token : {kPadToken, kUnkToken, kSosToken, kEosToken}) {
        const auto id = static_cast<int32_t>(vocab.size());
        vocab.emplace_back(token);
        index.insert(token, id);
    }
}

TokenizerModel::TokenizerModel() {
    vocab.reserve(kInitialCapacity);
    token_index.reserve(kInitialCapacity);
    add_special_tokens();  // a new model is in WORD mode: no prefix index
}

void TokenizerModel::add_special_tokens() {
    if (!vocab.empty()) return;
    seed_special_tokens(vocab, token_index);
    resolve_special_ids();
}

void TokenizerModel::replace_vocabulary(std::vector<std::string>&& new_vocab,
                                        TokenIndex&& new_index, int32_t new_mode) {
    // Building the prefix index is the only step that may fail; everything
    // after it moves or swaps. WORD encoding needs only the token index.
    PrefixIndex new_prefix_index;
    if (new_mode == static_cast<int32_t>(TokenizerMode::BPE)) new_prefix_index = PrefixIndex(new_index);
    prefix_index = std::move(new_prefix_index);
    vocab.swap(new_vocab);
    token_index.swap(new_index);
    mode = new_mode;
    resolve_special_ids();
}

void TokenizerModel::resolve_special_ids() {
    pad_id = find_token(token_index, kPadToken);
    unk_id = find_token(token_index, kUnkToken);
    sos_id = find_token(token_index, kSosToken);
    eos_id = find_token(token_index, kEosToken);
}

}  // namespace quorvel

// Building a vocabulary: its index, its special-token ids and, for BPE, its prefix index.
#include "model/vocabulary.hpp"

#include <utility>

#include "common/fixed_texts.hpp"

namespace quorvel {

struct Vocabulary::Indexed {
    std::vector<std::string> tokens;
    TokenIndex index;

    explicit Indexed(std::vector<std::string>&& list) : tokens(std::move(list)) {
        index.reserve(tokens.size());
        for (std::size_t i = 0; i < tokens.size(); ++i) index.insert_or_assign(tokens[i], static_cast<int32_t>(i));
    }
};

Vocabulary::Vocabulary(std::vector<std::string> tokens_, TokenizerMode mode_)
    : Vocabulary(Indexed(std::move(tokens_)), mode_) {}

Vocabulary::Vocabulary(Indexed&& indexed, TokenizerMode mode_)
    : Vocabulary(std::move(indexed.tokens), std::move(indexed.index), mode_) {}

Vocabulary::Vocabulary(std::vector<std::string> tokens_, TokenIndex index_, TokenizerMode mode_)
    : tokens(std::move(tokens_)),
      index(std::move(index_)),
      mode(mode_),
      unk_id(index.find(kUnkToken)),
      pad_id(index.find(kPadToken)),
      sos_id(index.find(kSosToken)),
      eos_id(index.find(kEosToken)),
      prefix_index(mode == TokenizerMode::BPE ? PrefixIndex(index) : PrefixIndex()) {}

void seed_special_tokens(std::vector<std::string>& tokens, TokenIndex& index) {
    if (!tokens.empty()) return;
    for (std::string_view token : {kPadToken, kUnkToken, kSosToken, kEosToken}) add_token(tokens, index, token);
}

}  // namespace quorvel

// Read-only vocabulary queries.
#include "common/fixed_texts.hpp"
#include "model/tokenizer_model.hpp"

namespace quorvel {

int32_t TokenizerModel::token_to_id(std::string_view token) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int32_t id = current_->find(token);
    return id >= 0 ? id : current_->unk_id;
}

std::string TokenizerModel::id_to_token(int32_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const Vocabulary& vocabulary = *current_;
    if (id >= 0 && static_cast<std::size_t>(id) < vocabulary.size()) return vocabulary.tokens[id];
    // Outside the vocabulary: the "<unk>" entry; a vocabulary loaded without
    // one has nothing to fall back on, so answer with the literal, as decoding does.
    if (vocabulary.unk_id >= 0) return vocabulary.tokens[vocabulary.unk_id];
    return std::string(kUnkToken);
}

int32_t TokenizerModel::get_token_size() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<int32_t>(current_->size());
}

std::vector<std::string> TokenizerModel::get_vocab() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return current_->tokens;
}

}  // namespace quorvel

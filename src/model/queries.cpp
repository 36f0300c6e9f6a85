// Read-only vocabulary queries.
#include "model/fixed_texts.hpp"
#include "model/tokenizer_model.hpp"

namespace quorvel {

int32_t TokenizerModel::token_to_id(std::string_view token) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const int32_t id = find_token(token_index, token);
    return id >= 0 ? id : unk_id;
}

std::string TokenizerModel::id_to_token(int32_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (id >= 0 && static_cast<std::size_t>(id) < vocab.size()) return vocab[id];
    // Outside the vocabulary: the "<unk>" entry; a vocabulary loaded without
    // one has nothing to fall back on, so answer with the literal, as decoding does.
    if (unk_id >= 0) return vocab[unk_id];
    return std::string(kUnkToken);
}

int32_t TokenizerModel::get_token_size() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return static_cast<int32_t>(vocab.size());
}

std::vector<std::string> TokenizerModel::get_vocab() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return vocab;
}

}  // namespace quorvel

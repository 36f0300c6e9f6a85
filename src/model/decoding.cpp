// Decoding: ids or tokens back to one text.
#include <string>
#include <string_view>
#include <vector>

#include "common/fixed_texts.hpp"
#include "model/decoding.hpp"
#include "model/tokenizer_model.hpp"

namespace quorvel {

void IdDecoder::decode(std::span<const int32_t> ids, std::string& out) {
    const std::vector<std::string>& tokens = vocabulary_.tokens;
    for (const int32_t id : ids) {
        const bool known = id >= 0 && static_cast<std::size_t>(id) < tokens.size();
        joiner_.add(known ? std::string_view(tokens[id]) : kUnkToken, out);
    }
}

std::string Vocabulary::decode_ids(std::span<const int32_t> ids) const {
    std::string text;
    IdDecoder(*this).decode(ids, text);
    return text;
}

std::string Vocabulary::decode_tokens(std::span<const std::string> pieces) const {
    std::string text;
    TextJoiner joiner(mode);
    for (const std::string& token : pieces) joiner.add(find(token) >= 0 ? std::string_view(token) : kUnkToken, text);
    return text;
}

std::string TokenizerModel::decode_ids(const std::vector<int32_t>& ids) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return current_->decode_ids(ids);
}

std::string TokenizerModel::decode_tokens(const std::vector<std::string>& tokens) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return current_->decode_tokens(tokens);
}

}  // namespace quorvel

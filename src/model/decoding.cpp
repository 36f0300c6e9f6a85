// Decoding: ids or tokens back to one text.
#include <string>
#include <string_view>
#include <vector>

#include "common/fixed_texts.hpp"
#include "model/tokenizer_model.hpp"

namespace quorvel {

namespace {

// Calls piece_of(element) for each element and joins the pieces: WORD puts one
// space before a piece whenever the text built so far is non-empty (so an
// empty piece can still add a space), BPE concatenates.
template <typename Element, typename PieceOf>
std::string join_pieces(TokenizerMode mode, std::span<const Element> elements, PieceOf&& piece_of) {
    std::string text;
    const bool spaced = mode == TokenizerMode::WORD;
    for (const Element& element : elements) {
        const std::string_view piece = piece_of(element);
        if (spaced && !text.empty()) text += ' ';
        text += piece;
    }
    return text;
}

}  // namespace

std::string Vocabulary::decode_ids(std::span<const int32_t> ids) const {
    return join_pieces(mode, ids, [this](int32_t id) -> std::string_view {
        if (id >= 0 && static_cast<std::size_t>(id) < tokens.size()) return tokens[id];
        return kUnkToken;
    });
}

std::string Vocabulary::decode_tokens(std::span<const std::string> pieces) const {
    return join_pieces(mode, pieces, [this](const std::string& token) -> std::string_view {
        if (find(token) >= 0) return token;
        return kUnkToken;
    });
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

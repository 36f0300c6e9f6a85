// Decoding: ids or tokens back to one text.
#include <string>
#include <string_view>
#include <vector>

#include "model/fixed_texts.hpp"
#include "model/tokenizer_model.hpp"

namespace quorvel {

namespace {

constexpr auto kWord = static_cast<int32_t>(TokenizerMode::WORD);
constexpr auto kBpe = static_cast<int32_t>(TokenizerMode::BPE);

// Calls piece_of(element) for each element and joins the pieces: WORD puts one
// space before a piece whenever the text built so far is non-empty (so an
// empty piece can still add a space), BPE concatenates, any other mode gives
// the empty text.
template <typename Element, typename PieceOf>
std::string join_pieces(int32_t mode, const std::vector<Element>& elements, PieceOf&& piece_of) {
    std::string text;
    if (mode != kWord && mode != kBpe) return text;
    const bool spaced = mode == kWord;
    for (const Element& element : elements) {
        const std::string_view piece = piece_of(element);
        if (spaced && !text.empty()) text += ' ';
        text += piece;
    }
    return text;
}

}  // namespace

std::string TokenizerModel::decode_ids(const std::vector<int32_t>& ids) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return join_pieces(mode, ids, [this](int32_t id) -> std::string_view {
        if (id >= 0 && static_cast<std::size_t>(id) < vocab.size()) return vocab[id];
        return kUnkToken;
    });
}

std::string TokenizerModel::decode_tokens(const std::vector<std::string>& tokens) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return join_pieces(mode, tokens, [this](const std::string& token) -> std::string_view {
        if (find_token(token_index, token) >= 0) return token;
        return kUnkToken;
    });
}

}  // namespace quorvel

// Decoding: ids or tokens back to one text.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/fixed_texts.hpp"
#include "model/decoding.hpp"
#include "model/tokenizer_model.hpp"

namespace quorvel {

PieceTable::PieceTable(const std::vector<std::string>& tokens) : entries_(tokens.size()) {
    std::size_t total = kUnkToken.size() + kBlock;
    for (const std::string& token : tokens) total += token.size();
    bytes_.reserve(total);
    starts_.reserve(tokens.size() + 2);
    for (const std::string& token : tokens) {
        starts_.push_back(bytes_.size());
        bytes_ += token;
    }
    starts_.push_back(bytes_.size());
    bytes_ += kUnkToken;
    starts_.push_back(bytes_.size());
    bytes_.append(kBlock, '\0');
}

namespace {

// Performance notes. Decoding is one random read of the table per id and a
// copy of a few bytes: most BPE entries are shorter than PieceTable::kBlock,
// so a piece is copied as one fixed-width block (the table's zero bytes make
// that safe at its end) and the output pointer advanced by the piece's own
// length; only the last bytes of the room and long pieces take the exact
// copy. WORD and BPE get a loop each, so the BPE loop has no space to test.
template <bool Spaced>
char* write_pieces(const PieceTable& pieces, std::span<const int32_t> ids, char* out, char* end, bool& has_text) {
    constexpr std::size_t kBlock = PieceTable::kBlock;
    for (const int32_t id : ids) {
        const std::size_t slot = pieces.slot(id);
        std::size_t length = pieces.size(slot);
        if constexpr (Spaced) {
            if (has_text && out < end) *out++ = ' ';
            has_text = has_text || length != 0;
        }
        const auto room = static_cast<std::size_t>(end - out);
        if (length <= kBlock && room >= kBlock) {
            std::memcpy(out, pieces.data(slot), kBlock);
        } else {
            length = std::min(length, room);
            std::memcpy(out, pieces.data(slot), length);
        }
        out += length;
    }
    return out;
}

}  // namespace

std::size_t IdDecoder::size(std::span<const int32_t> ids) const {
    std::size_t total = 0;
    if (!spaced_) {
        for (const int32_t id : ids) total += pieces_.size(pieces_.slot(id));
        return total;
    }
    bool has_text = has_text_;
    for (const int32_t id : ids) {
        const std::size_t length = pieces_.size(pieces_.slot(id));
        total += length + (has_text ? 1 : 0);
        has_text = has_text || length != 0;
    }
    return total;
}

char* IdDecoder::write(std::span<const int32_t> ids, char* out, char* end) {
    return spaced_ ? write_pieces<true>(pieces_, ids, out, end, has_text_)
                   : write_pieces<false>(pieces_, ids, out, end, has_text_);
}

void IdDecoder::decode(std::span<const int32_t> ids, std::string& out) {
    const std::size_t at = out.size();
    out.resize(at + size(ids));
    write(ids, out.data() + at, out.data() + out.size());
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

// Decoding in pieces: the joining rule of decode_ids and decode_tokens, fed
// a piece at a time, so that a long stream of ids (the command's decode) is
// decoded as it comes and still reads as if decoded at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/tokenizer_model.hpp"
#include "model/vocabulary.hpp"

namespace quorvel {

// Joins pieces into one text: WORD puts one space before a piece whenever
// the text so far is non-empty (so an empty piece can still add a space),
// BPE concatenates.
class TextJoiner {
public:
    explicit TextJoiner(TokenizerMode mode) : spaced_(mode == TokenizerMode::WORD) {}

    // Appends `piece`, as the text's next piece, to `out`.
    void add(std::string_view piece, std::string& out) {
        if (spaced_ && has_text_) out += ' ';
        out += piece;
        has_text_ = has_text_ || !piece.empty();
    }
    // The next piece begins a new text.
    void end_text() { has_text_ = false; }

private:
    bool spaced_;
    bool has_text_ = false;  // the text so far is non-empty
};

// Decodes ids as Vocabulary::decode_ids does, in parts: the bytes appended
// for every id fed since the start (or the last end_text()) are the text
// decode_ids gives for all of them at once.
//
// The text of a run of ids is sized first (size()), then written in one pass
// into room made for exactly that size (write()), so that a caller can build
// its result in place: no buffer grows and none is copied.
class IdDecoder {
public:
    explicit IdDecoder(const Vocabulary& vocabulary)
        : pieces_(vocabulary.pieces), spaced_(vocabulary.mode == TokenizerMode::WORD) {}

    // The bytes write(ids, ...) would write now.
    std::size_t size(std::span<const int32_t> ids) const;
    // Writes the text of `ids` from `out` on, never past `end`: exactly
    // size(ids) bytes, to end, when `end` is out + size(ids) of the same ids.
    // Returns the end of what it wrote.
    char* write(std::span<const int32_t> ids, char* out, char* end);
    // Appends the text of `ids` to `out`.
    void decode(std::span<const int32_t> ids, std::string& out);
    // The next ids begin a new text.
    void end_text() { has_text_ = false; }

private:
    const PieceTable& pieces_;
    bool spaced_;              // WORD: a space before each piece once the text is non-empty
    bool has_text_ = false;    // the text so far is non-empty
};

template <typename Make>
void TokenizerModel::decode_ids_into(std::span<const int32_t> ids, Make&& make) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Its own reference: whatever make does, the vocabulary lives to the end.
    const std::shared_ptr<const Vocabulary> vocabulary = current_;
    IdDecoder decoder(*vocabulary);
    const std::size_t size = decoder.size(ids);
    char* out = make(size);
    decoder.write(ids, out, out + size);
}

}  // namespace quorvel

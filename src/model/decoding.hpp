// Decoding in pieces: the joining rule of decode_ids and decode_tokens, fed
// a piece at a time, so that a long stream of ids (the command's decode) is
// decoded as it comes and still reads as if decoded at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
class IdDecoder {
public:
    explicit IdDecoder(const Vocabulary& vocabulary) : vocabulary_(vocabulary), joiner_(vocabulary.mode) {}

    // Appends the text of `ids` to `out`.
    void decode(std::span<const int32_t> ids, std::string& out);
    // The next ids begin a new text.
    void end_text() { joiner_.end_text(); }

private:
    const Vocabulary& vocabulary_;
    TextJoiner joiner_;
};

}  // namespace quorvel

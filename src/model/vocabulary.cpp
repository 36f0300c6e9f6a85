// Building a vocabulary: its index and its special-token ids; for BPE, its prefix index when first needed.
#include "model/vocabulary.hpp"

#include <utility>

#include "common/fixed_texts.hpp"
#include "common/whitespace.hpp"

namespace quorvel {

namespace {

// In BPE mode the set starts full and every byte held by an entry of two or more bytes is cleared:
// with entries "ab" and "c", 'a' and 'b' are no cut bytes but 'c' stays one.
std::bitset<256> safe_cut_bytes(const std::vector<std::string>& tokens, TokenizerMode mode) {
    std::bitset<256> cut;
    if (mode == TokenizerMode::WORD) {
        for (int byte = 0; byte < 256; ++byte) cut[byte] = is_separator(static_cast<unsigned char>(byte));
        return cut;
    }
    cut.set();
    for (const std::string& token : tokens) {
        // A one-byte entry cannot run on past its byte, so it clears nothing.
        if (token.size() < 2) continue;
        for (unsigned char byte : token) cut[byte] = false;
    }
    return cut;
}

}  // namespace

struct Vocabulary::Indexed {
    std::vector<std::string> tokens;
    TokenIndex index;

    explicit Indexed(std::vector<std::string>&& list) : tokens(std::move(list)) {
        index.reserve(tokens.size());
        // insert_or_assign overwrites earlier ids, so for ["x", "y", "x"] "x" maps to 2.
        for (std::size_t i = 0; i < tokens.size(); ++i) index.insert_or_assign(tokens[i], static_cast<int32_t>(i));
    }
};

Vocabulary::Vocabulary(std::vector<std::string> tokens_, TokenizerMode mode_)
    : Vocabulary(Indexed(std::move(tokens_)), mode_) {}

Vocabulary::Vocabulary(Indexed&& indexed, TokenizerMode mode_)
    : Vocabulary(std::move(indexed.tokens), std::move(indexed.index), mode_) {}

// Members initialise in declaration order, so index is already moved in when the special ids are
// looked up, and tokens when cut_bytes and pieces read them.
Vocabulary::Vocabulary(std::vector<std::string> tokens_, TokenIndex index_, TokenizerMode mode_)
    : tokens(std::move(tokens_)),
      index(std::move(index_)),
      mode(mode_),
      unk_id(index.find(kUnkToken)),
      pad_id(index.find(kPadToken)),
      sos_id(index.find(kSosToken)),
      eos_id(index.find(kEosToken)),
      cut_bytes(safe_cut_bytes(tokens, mode)),
      pieces(tokens) {}

void Vocabulary::prepare_encoding(const CancelCheck& cancel) const {
    if (prefix_index_built_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(prefix_index_mutex_);
    // Rechecked under the lock so that two threads racing past the first check build only once; a
    // cancel exception from PrefixIndex leaves the flag false.
    if (prefix_index_built_.load(std::memory_order_relaxed)) return;
    if (mode == TokenizerMode::BPE) prefix_index_ = PrefixIndex(index, cancel);
    // The release store pairs with the acquire loads, so a reader that sees true also sees the
    // whole index.
    prefix_index_built_.store(true, std::memory_order_release);
}

void seed_special_tokens(std::vector<std::string>& tokens, TokenIndex& index) {
    // Seeding only an empty list keeps the four special tokens at ids 0 to 3.
    if (!tokens.empty()) return;
    for (std::string_view token : {kPadToken, kUnkToken, kSosToken, kEosToken}) add_token(tokens, index, token);
}

}  // namespace quorvel

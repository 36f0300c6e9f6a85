// Vocabulary: one complete vocabulary, as encoding, decoding and the queries use it.
//
// A vocabulary's entries never change once built (only its BPE prefix index
// is built later, once, when first needed). Training and loading build a new
// one and the model swaps it in under its lock; so work that runs outside the
// lock (batches on other threads, the command-line program) keeps the
// vocabulary it started with, whole, until it ends.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_check.hpp"
#include "model/piece_table.hpp"
#include "model/prefix_index.hpp"
#include "model/token_index.hpp"

namespace quorvel {

enum class TokenizerMode : int32_t { WORD = 0, BPE = 1 };

class Vocabulary {
public:
    // Every position of `tokens` is an entry; a token that occurs more than once
    // is found at its last position (as a vocabulary file with repeated lines loads).
    Vocabulary(std::vector<std::string> tokens, TokenizerMode mode);
    // `index` maps each token of `tokens` to its position; training builds the
    // two together and never repeats a token.
    Vocabulary(std::vector<std::string> tokens, TokenIndex index, TokenizerMode mode);
    Vocabulary(const Vocabulary&) = delete;
    Vocabulary& operator=(const Vocabulary&) = delete;

    // The id of `token`, or -1 when it is no entry.
    int32_t find(std::string_view token) const { return index.find(token); }
    std::size_t size() const { return tokens.size(); }

    // --- the BPE prefix index, built once, when first needed (vocabulary.cpp) ---
    // Builds the index BPE encoding cuts texts with, unless it is built
    // already: its time and memory grow with the entries' bytes, so a
    // vocabulary only decoded never pays for it. `cancel` is polled during
    // the build; an exception it throws leaves no index, and the next call
    // builds again. Callers that may be stopped (loading, training) prepare
    // the vocabulary before anyone encodes with it. Safe from any thread; a
    // WORD vocabulary has nothing to build.
    void prepare_encoding(const CancelCheck& cancel = {}) const;
    // Whether prepare_encoding has run to its end (or a first encode has).
    bool encoding_prepared() const noexcept { return prefix_index_built_.load(std::memory_order_acquire); }
    // The prefix index, built first (with no cancellation check) when
    // prepare_encoding was never called; in WORD mode, one that matches nothing.
    const PrefixIndex& prefix_index() const {
        if (!prefix_index_built_.load(std::memory_order_acquire)) prepare_encoding();
        return prefix_index_;
    }

    // --- encoding (encoding.cpp) ---
    // Appends the ids of `text`'s units. WORD: one id per whitespace-separated
    // word, unk_id (possibly -1) for a word that is no entry. BPE: greedy
    // longest matches over the bytes, unk_id for each byte that begins no entry.
    void encode_ids(std::string_view text, std::vector<int32_t>& ids) const;
    // Appends the ids of each text of `texts` to the vector `ids` gives for
    // it, as encode_ids would one text at a time. In BPE mode PrefixIndex::kLanes
    // texts are walked side by side, each straight into its own vector.
    void encode_ids_of_each(std::span<const std::string_view> texts, std::span<std::vector<int32_t>* const> ids) const;
    // Appends the ids of `text`'s lines (cut at each 0x0A, which no line keeps),
    // each as encode_ids gives it, with `line_feed_id` between consecutive lines:
    // one for each line feed.
    void encode_ids_by_line(std::string_view text, int32_t line_feed_id, std::vector<int32_t>& ids) const;
    // The most ids encode_ids can give for a text of `bytes` bytes: one per
    // byte in BPE mode, one per word (a byte and its separator) in WORD mode.
    std::size_t most_ids(std::size_t bytes) const {
        return mode == TokenizerMode::BPE ? bytes : bytes / 2 + 1;
    }
    // Appends the same units as encode_ids as bytes: the matched entry, or the
    // literal "<unk>" where encode_ids gives unk_id.
    void encode_tokens(std::string_view text, std::vector<std::string>& tokens) const;

    // --- decoding (decoding.cpp) ---
    // Each id's entry, or the literal "<unk>" for an id outside the vocabulary,
    // joined by one space in WORD mode (only once the text is non-empty) and
    // directly in BPE mode.
    std::string decode_ids(std::span<const int32_t> ids) const;
    // Each token as it is when it is an entry, else the literal "<unk>", joined as decode_ids joins.
    std::string decode_tokens(std::span<const std::string> tokens) const;

    // --- state, fixed at construction ---
    const std::vector<std::string> tokens;  // id -> token; dense, ids 0 .. size-1
    const TokenIndex index;                 // token -> id; for a repeated token, its last position
    const TokenizerMode mode;               // how encoding cuts and decoding joins
    const int32_t unk_id;                   // id of "<unk>", -1 when absent
    const int32_t pad_id;                   // id of "<pad>", -1 when absent
    const int32_t sos_id;                   // id of "<sos>", -1 when absent
    const int32_t eos_id;                   // id of "<eos>", -1 when absent
    // Bytes before which a text can be cut without changing its encoding, so
    // that its pieces can be encoded apart: in WORD mode the separators; in
    // BPE mode the bytes that no entry of two or more bytes holds, since no
    // match can then start before such a byte and run on over it.
    const std::bitset<256> cut_bytes;
    // The entries laid out for decoding (decoding.cpp).
    const PieceTable pieces;

private:
    struct Indexed;  // a token list with its index, built before either is moved in
    Vocabulary(Indexed&& indexed, TokenizerMode mode);

    // Longest-match structure over `index` for BPE encoding, written once
    // under prefix_index_mutex_ and then only read; empty in WORD mode.
    mutable PrefixIndex prefix_index_;
    mutable std::atomic<bool> prefix_index_built_{false};  // set once prefix_index_ is complete
    mutable std::mutex prefix_index_mutex_;                // held while it is built
};

// --- building a vocabulary's list and index together (training, loading) ---

// Seeds "<pad>", "<unk>", "<sos>", "<eos>" (ids 0 to 3) into an empty list and
// index; a list that already holds entries is left as it is.
void seed_special_tokens(std::vector<std::string>& tokens, TokenIndex& index);

// Adds `token` unless the index already holds it; a new token gets the next
// id. Returns the token's id, new or not. Training adds every entry this way,
// so a trained vocabulary never repeats a token.
inline int32_t add_token(std::vector<std::string>& tokens, TokenIndex& index, std::string_view token) {
    const auto next = static_cast<int32_t>(tokens.size());
    const int32_t id = index.find_or_insert(token, next);
    if (id == next) tokens.emplace_back(token);
    return id;
}

}  // namespace quorvel

// TokenizerModel: the tokenizer's one stateful object.
//
// It holds a vocabulary (tokens in id order plus a hash index from token to
// id), the mode the vocabulary was trained in, the ids of the four special
// tokens and a recursive lock. Every public operation takes the lock for its
// whole duration and returns plain values by value, never references into
// the model. Tokens and texts are byte strings; nothing here decodes characters.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/prefix_index.hpp"
#include "model/token_index.hpp"

namespace quorvel {

enum class TokenizerMode : int32_t { WORD = 0, BPE = 1 };

class TokenizerModel {
public:
    // A new model: the four special tokens (ids 0 to 3) in WORD mode.
    TokenizerModel();
    TokenizerModel(const TokenizerModel&) = delete;
    TokenizerModel& operator=(const TokenizerModel&) = delete;

    // --- training (training/) ---
    // Replaces the vocabulary with one learned from the corpus file at
    // `input_file`: the special tokens, then the most frequent words (WORD) or
    // every corpus byte and the learned merges (BPE), then the user-defined
    // symbols not yet present. BPE mode prints two progress lines to the
    // process's standard output. Refuses a mode other than WORD or BPE, and an
    // empty user-defined symbol or one holding a line feed (std::invalid_argument);
    // a corpus that cannot be opened or read raises std::runtime_error. A call
    // that fails changes nothing: not the vocabulary, its ids, nor the mode.
    void train_from_textfile(const std::string& input_file, uint64_t vocab_size,
                             const std::vector<std::string>& user_defined_symbols,
                             TokenizerMode mode);

    // --- vocabulary file (vocab_file.cpp) ---
    // Writes the vocabulary, one entry and 0x0A per id, to `path`. A regular
    // file is replaced whole through a temporary file beside it, so a failure
    // ("Cannot open file", "Cannot write file") leaves the previous file intact.
    void save_model(const std::string& path);
    // Replaces the vocabulary with the non-empty lines of the file at `path`
    // and resolves the special-token ids; the mode stays. On any failure
    // ("Cannot open file", "Cannot read file") the model is unchanged.
    void load_model(const std::string& path);

    // --- encoding (encoding.cpp) ---
    // WORD: one id per whitespace-separated word, unk_id (possibly -1) for a
    // word the vocabulary lacks. BPE: greedy longest matches over the bytes,
    // unk_id for each byte that begins no entry. Any other mode: empty.
    std::vector<int32_t> encode_as_ids(std::string_view text);
    // The same cut as encode_as_ids, giving each unit's bytes, and the
    // literal "<unk>" where encode_as_ids gives unk_id.
    std::vector<std::string> encode_as_tokens(std::string_view text);

    // --- decoding (decoding.cpp) ---
    // Each id's entry, or the literal "<unk>" for an id outside the vocabulary,
    // joined by one space in WORD mode (only once the result is non-empty) and
    // directly in BPE mode. Any other mode: empty.
    std::string decode_ids(const std::vector<int32_t>& ids);
    // Each token as it is when the vocabulary holds it, else the literal
    // "<unk>", joined as in decode_ids.
    std::string decode_tokens(const std::vector<std::string>& tokens);

    // --- vocabulary queries (queries.cpp) ---
    // Id of `token`, or unk_id (possibly -1) when the vocabulary lacks it.
    int32_t token_to_id(std::string_view token);
    // Entry at `id`; for an id outside the vocabulary the "<unk>" entry, or the
    // literal "<unk>" when the vocabulary has none.
    std::string id_to_token(int32_t id);
    int32_t get_token_size();
    std::vector<std::string> get_vocab();

    // Seeds the special tokens into an empty vocabulary and sets their ids.
    // Takes no lock: callers are the constructor or hold the lock already.
    void add_special_tokens();

    // --- state, in declaration order ---
    std::recursive_mutex mutex;  // guards every field below
    TokenIndex token_index;      // token -> id; for a repeated token, its last position
    std::vector<std::string> vocab;  // id -> token; dense, ids 0 .. size-1
    int32_t mode = static_cast<int32_t>(TokenizerMode::WORD);  // any value training was given
    int32_t unk_id = -1;  // id of "<unk>", -1 when absent
    int32_t pad_id = -1;  // id of "<pad>", -1 when absent
    int32_t sos_id = -1;  // id of "<sos>", -1 when absent
    int32_t eos_id = -1;  // id of "<eos>", -1 when absent
    // Longest-match structure over token_index for BPE encoding; built while
    // the mode is BPE (only installing a vocabulary changes the mode), empty otherwise.
    PrefixIndex prefix_index;

private:
    // Installs a complete new vocabulary and the mode it is used in (loading,
    // training): swaps the list and the index in and resolves the special-token
    // ids from the index. Anything that may fail (allocation of the prefix index)
    // happens before the swap, so a failure leaves the previous vocabulary
    // whole. Caller holds the lock.
    void replace_vocabulary(std::vector<std::string>&& new_vocab, TokenIndex&& new_index, int32_t new_mode);

    // Sets the four special-token ids from the token index (-1 where absent).
    void resolve_special_ids();
};

}  // namespace quorvel

// TokenizerModel: the tokenizer's one stateful object.
//
// It holds the vocabulary in use (tokens in id order with a hash index from
// token to id, the mode they are used in, the ids of the four special tokens)
// and a recursive lock. Every public operation takes the lock for its whole
// duration and returns plain values by value, never references into the
// model. Tokens and texts are byte strings; nothing here decodes characters.
//
// The vocabulary itself is immutable and shared: training and loading build a
// complete new one and swap it in at the very end, so a failure leaves the
// previous one whole, and work that runs outside the lock keeps the vocabulary
// it took until it is done.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_check.hpp"
#include "model/vocabulary.hpp"

namespace quorvel {

class TokenizerModel {
public:
    // A new model: the four special tokens (ids 0 to 3) in WORD mode.
    TokenizerModel();
    TokenizerModel(const TokenizerModel&) = delete;
    TokenizerModel& operator=(const TokenizerModel&) = delete;

    // --- training (training/train.cpp) ---
    // Replaces the vocabulary with one learned from the corpus file at
    // `input_file`: the special tokens, then the most frequent words (WORD) or
    // every corpus byte and the learned merges (BPE), then the user-defined
    // symbols not yet present. BPE mode prints two progress lines to the
    // process's standard output. Refuses a mode other than WORD or BPE, and an
    // empty user-defined symbol or one holding a line feed (std::invalid_argument);
    // a corpus that cannot be opened or read raises std::runtime_error. A call
    // that fails or is cancelled changes nothing: not the vocabulary, its ids,
    // nor the mode.
    void train_from_textfile(const std::string& input_file, uint64_t vocab_size,
                             const std::vector<std::string>& user_defined_symbols, TokenizerMode mode,
                             const CancelCheck& cancel = {});

    // --- vocabulary file (vocab_file.cpp) ---
    // Writes the vocabulary, one entry and 0x0A per id, to `path`. A regular
    // file is replaced whole through a temporary file beside it, so a failure
    // ("Cannot open file", "Cannot write file") leaves the previous file intact.
    void save_model(const std::string& path, const CancelCheck& cancel = {});
    // Replaces the vocabulary with the non-empty lines of the file at `path`
    // and resolves the special-token ids; the mode stays. On any failure
    // ("Cannot open file", "Cannot read file") the model is unchanged.
    void load_model(const std::string& path, const CancelCheck& cancel = {});

    // --- loading in a mode (load_in_mode.cpp) ---
    // load_model that also sets the mode, which the file does not hold: the
    // vocabulary of the file at `path`, used in `mode`. Refuses a mode other
    // than WORD or BPE (std::invalid_argument) before reading. A file that
    // cannot be opened raises FileOpenError (common/open_failure.hpp), a
    // "Cannot open file" that says why; "Cannot read file" as load_model. On
    // any failure the model is unchanged.
    void load_model_in_mode(const std::string& path, TokenizerMode mode, const CancelCheck& cancel = {});

    // --- encoding (encoding.cpp) ---
    // See Vocabulary::encode_ids and Vocabulary::encode_tokens.
    std::vector<int32_t> encode_as_ids(std::string_view text);
    std::vector<std::string> encode_as_tokens(std::string_view text);
    // The units of encode_as_tokens without copying their bytes: unit i is
    // vocabulary->tokens[ids[i]], or the literal "<unk>" where ids[i] is -1.
    // Equal units have equal ids (an unknown unit has the id of the "<unk>"
    // entry when there is one), so a caller can make one object per id.
    struct TokenUnits {
        std::shared_ptr<const Vocabulary> vocabulary;  // the vocabulary the ids refer to
        std::vector<int32_t> ids;
    };
    TokenUnits encode_as_token_units(std::string_view text);

    // --- decoding (decoding.cpp) ---
    // See Vocabulary::decode_ids and Vocabulary::decode_tokens.
    std::string decode_ids(const std::vector<int32_t>& ids);
    // decode_ids written in place: make(size) returns room for the `size`
    // bytes of the text (the caller's own result, say), and the text is
    // written there. `ids` must not change meanwhile; make may throw, which
    // ends the call. Defined in decoding.hpp.
    template <typename Make>
    void decode_ids_into(std::span<const int32_t> ids, Make&& make);
    std::string decode_tokens(const std::vector<std::string>& tokens);

    // --- vocabulary queries (queries.cpp) ---
    // Id of `token`, or unk_id (possibly -1) when the vocabulary lacks it.
    int32_t token_to_id(std::string_view token);
    // Entry at `id`; for an id outside the vocabulary the "<unk>" entry, or the
    // literal "<unk>" when the vocabulary has none.
    std::string id_to_token(int32_t id);
    int32_t get_token_size();
    std::vector<std::string> get_vocab();

    // --- the vocabulary in use (tokenizer_model.cpp) ---
    // The vocabulary now in use, to work on outside the lock; it never changes.
    std::shared_ptr<const Vocabulary> vocabulary();
    // Makes `vocabulary` the one in use (tools and tests that build one directly).
    void install(std::shared_ptr<const Vocabulary> vocabulary);

private:
    std::recursive_mutex mutex_;                 // guards current_
    std::shared_ptr<const Vocabulary> current_;  // the vocabulary in use; never null
};

}  // namespace quorvel

// Loading a vocabulary file together with the mode to use it in: the file
// holds no mode, so a model that is to encode a BPE vocabulary is told so here.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fixed_texts.hpp"
#include "common/open_failure.hpp"
#include "model/tokenizer_model.hpp"
#include "model/vocab_file.hpp"

namespace quorvel {

void TokenizerModel::load_model_in_mode(const std::string& path, TokenizerMode mode, const CancelCheck& cancel) {
    if (mode != TokenizerMode::WORD && mode != TokenizerMode::BPE) {
        throw std::invalid_argument(std::string(kInvalidMode) + std::to_string(static_cast<int32_t>(mode)));
    }
    std::vector<std::string> tokens;
    try {
        tokens = read_vocabulary_file(path, cancel);
    } catch (const std::runtime_error& error) {
        // The reader says only that the file could not be opened; trying again
        // without waiting tells why (a file that opens this time, say after a
        // race with its creation, keeps the reader's message).
        if (std::string_view(error.what()) == kCannotOpenFile) {
            if (const int reason = open_for_reading_error(path); reason != 0) throw FileOpenError(reason);
        }
        throw;
    }
    // Only a completely read file, ready to encode with, reaches the model.
    auto loaded = std::make_shared<const Vocabulary>(std::move(tokens), mode);
    loaded->prepare_encoding(cancel);
    install(std::move(loaded));
}

}  // namespace quorvel

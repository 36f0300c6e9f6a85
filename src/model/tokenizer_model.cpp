// Construction, and the vocabulary in use.
#include "model/tokenizer_model.hpp"

#include <stdexcept>
#include <utility>

namespace quorvel {

TokenizerModel::TokenizerModel() {
    std::vector<std::string> tokens;
    TokenIndex index;
    seed_special_tokens(tokens, index);
    current_ = std::make_shared<const Vocabulary>(std::move(tokens), std::move(index), TokenizerMode::WORD);
}

std::shared_ptr<const Vocabulary> TokenizerModel::vocabulary() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return current_;
}

void TokenizerModel::install(std::shared_ptr<const Vocabulary> vocabulary) {
    if (!vocabulary) throw std::invalid_argument("a model needs a vocabulary");
    std::shared_ptr<const Vocabulary> previous;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        previous = std::exchange(current_, std::move(vocabulary));
    }
    // A large previous vocabulary is freed here, after the lock is released.
}

}  // namespace quorvel

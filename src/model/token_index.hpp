// The token index: a hash map from a token's bytes to its id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

// Transparent hash, so lookups by std::string_view never copy the key.
struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view token) const noexcept {
        return std::hash<std::string_view>{}(token);
    }
};

using TokenIndex = std::unordered_map<std::string, int32_t, TokenHash, std::equal_to<>>;

// Looks a token up; -1 when the index does not hold it.
inline int32_t find_token(const TokenIndex& index, std::string_view token) {
    auto it = index.find(token);
    return it == index.end() ? -1 : it->second;
}

// Adds `token` unless the index already holds it; a new token gets the next id.
// Training adds every entry this way, so a trained vocabulary never repeats a token.
inline void add_token(std::vector<std::string>& vocab, TokenIndex& index, std::string_view token) {
    if (index.find(token) != index.end()) return;
    index.emplace(std::string(token), static_cast<int32_t>(vocab.size()));
    vocab.emplace_back(token);
}

// Seeds "<pad>", "<unk>", "<sos>", "<eos>" (ids 0 to 3) into an empty vocabulary;
// a vocabulary that already holds entries is left as it is.
void seed_special_tokens(std::vector<std::string>& vocab, TokenIndex& index);

}  // namespace quorvel

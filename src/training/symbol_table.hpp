// SymbolTable: BPE symbols are the vocabulary's own entries.
//
// A symbol's id is the id its bytes have in the vocabulary being built, so a
// merged symbol is interned by adding its bytes with add_token and looking
// them up: two merges that spell the same bytes (a+bc and ab+c) yield one
// symbol, exactly as comparing byte strings would, and no byte of a symbol is
// stored twice. Ids stay below kLimit (the special tokens, 256 bytes and at
// most kMaxMergeSteps merges), which lets the learner pack a pair of ids into
// 32 bits and tell an id apart from its other slot values.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_order.hpp"
#include "model/vocabulary.hpp"
#include "training/training.hpp"

namespace quorvel::training {

class SymbolTable {
public:
    static constexpr uint32_t kLimit = uint32_t{1} << 16;  // every symbol id is below this

    // Symbols are added to `tokens` and `index`, which must outlive the table.
    // Room for every symbol is reserved up front: the list never moves its
    // strings while the table lives, so keys_ can view their bytes.
    SymbolTable(std::vector<std::string>& tokens, TokenIndex& index) : tokens_(tokens), index_(index) {
        if (tokens.size() + 256 + kMaxMergeSteps >= kLimit) throw std::length_error("vocabulary too large to learn merges into");
        tokens.reserve(tokens.size() + 256 + kMaxMergeSteps);
    }
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    // The id of the symbol spelled `bytes`, added to the vocabulary if need be.
    uint32_t add(std::string_view bytes) {
        const auto id = static_cast<uint32_t>(add_token(tokens_, index_, bytes));
        if (id >= length_.size()) {
            length_.resize(id + 1, 0);
            keys_.resize(id + 1);
        }
        length_[id] = static_cast<uint32_t>(bytes.size());
        keys_[id] = ByteOrderKey(tokens_[id]);
        return id;
    }

    // The id of the symbol spelled `left` followed by `right`.
    uint32_t concat(uint32_t left, uint32_t right) {
        std::string merged;
        merged.reserve(std::size_t{length_[left]} + length_[right]);
        merged.append(tokens_[left]).append(tokens_[right]);
        return add(merged);
    }

    // Ids in use are below this.
    uint32_t size() const { return static_cast<uint32_t>(tokens_.size()); }

    // Length in bytes (symbols lie inside words, which are shorter than 2^32 bytes).
    uint32_t length(uint32_t id) const { return length_[id]; }
    const std::string& bytes(uint32_t id) const { return tokens_[id]; }

    // Negative, zero or positive as symbol `a` sorts before, with or after `b`
    // in byte order. The first eight bytes decide almost every comparison.
    int compare(uint32_t a, uint32_t b) const {
        if (a == b) return 0;
        return keys_[a].compare(keys_[b]);
    }

private:
    std::vector<std::string>& tokens_;  // the vocabulary: id -> bytes
    TokenIndex& index_;                 // bytes -> id
    std::vector<uint32_t> length_;      // id -> length of a symbol's bytes (0 for other entries)
    std::vector<ByteOrderKey> keys_;    // id -> a symbol's bytes in tokens_, as byte order compares them
};

}  // namespace quorvel::training

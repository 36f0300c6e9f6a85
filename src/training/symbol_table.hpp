// SymbolTable: BPE symbols as dense integer ids, interned by their bytes.
//
// Ids 0 to 255 are the one-byte symbols, id = byte value. A merge's result is
// looked up by its bytes, so two merges that spell the same bytes (a+bc and
// ab+c) yield one symbol, exactly as comparing byte strings would.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/byte_order.hpp"

namespace quorvel::training {

// A symbol's place in byte order, cheap to compare: its byte_order_prefix
// decides almost every comparison; only equal prefixes look at the bytes.
struct SymbolKey {
    uint64_t prefix;           // byte_order_prefix of the bytes
    const std::string* bytes;  // the interned bytes; equal pointers mean one symbol

    // Negative, zero or positive as this symbol sorts before, with or after `other`.
    int compare(const SymbolKey& other) const {
        if (prefix != other.prefix) return prefix < other.prefix ? -1 : 1;
        if (bytes == other.bytes) return 0;
        return bytes->compare(*other.bytes);  // std::string compares bytes as unsigned
    }
};

class SymbolTable {
public:
    SymbolTable() {
        for (int byte = 0; byte < 256; ++byte) intern(std::string(1, static_cast<char>(byte)));
    }
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    // The id of the symbol spelled `left` followed by `right`, new if need be.
    uint32_t concat(uint32_t left, uint32_t right) { return intern(bytes_[left] + bytes_[right]); }

    const std::string& bytes(uint32_t id) const { return bytes_[id]; }
    const SymbolKey& key(uint32_t id) const { return keys_[id]; }

private:
    uint32_t intern(std::string spelled) {
        auto found = ids_.find(spelled);
        if (found != ids_.end()) return found->second;
        const auto id = static_cast<uint32_t>(bytes_.size());
        bytes_.push_back(std::move(spelled));
        keys_.push_back(SymbolKey{byte_order_prefix(bytes_.back()), &bytes_.back()});
        ids_.emplace(bytes_.back(), id);
        return id;
    }

    std::deque<std::string> bytes_;  // id -> bytes; a deque, so references stay valid
    std::vector<SymbolKey> keys_;    // id -> its byte-order key
    std::unordered_map<std::string_view, uint32_t> ids_;  // bytes -> id, views into bytes_
};

}  // namespace quorvel::training

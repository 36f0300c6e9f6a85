// PrefixIndex: finds the longest vocabulary entry that begins a text.
//
// BPE encoding covers a text by greedy longest matches: at each position it
// needs the longest entry that is a prefix of the rest of the text. Looking
// every candidate length up in the hash index costs time quadratic in the
// text; walking a trie instead reads each byte after the position at most
// once, and stops as soon as no entry continues, so one position costs at
// most the length of the longest entry.
//
// Why a double-array trie and not a trie with child lists: every step of the
// walk is one indexed load and one comparison (slot = base + byte, valid when
// that slot's parent is the current node), with no search among children and
// no pointer chasing; the root, which every position visits and which has a
// child for nearly every byte in a BPE vocabulary, costs the same as any other
// node. Each slot holds its base, its parent and its entry id side by side, so
// one step touches one cache line. The price is a slower, more involved build
// (a free slot has to be found for each node's children), paid once per
// vocabulary change, never per encoded text.
//
// Memory: one slot per trie node plus the holes that placement leaves, and a
// trie has at most one node per byte of the vocabulary's entries. Placement
// tries the lowest free slots near the end of the array first and never puts
// a node's children more than 256 slots past that end, so the array stays
// proportional to the vocabulary's total bytes, and in practice almost full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/token_index.hpp"

namespace quorvel {

class PrefixIndex {
public:
    // The longest entry that begins a text: its length in bytes and its id.
    // Length 0 (id -1) when no entry begins the text.
    struct Match {
        std::size_t length = 0;
        int32_t id = -1;
    };

    // An index that matches nothing.
    PrefixIndex() noexcept = default;

    // Indexes every key of `index` with its id; the empty key is left out, so
    // it never matches. Since a repeated vocabulary entry has one key, holding
    // its last position, a match yields that position too.
    explicit PrefixIndex(const TokenIndex& index);

    // The longest indexed entry that is a prefix of `text`.
    Match longest_prefix(std::string_view text) const noexcept {
        Match match;
        if (slots_.empty()) return match;
        const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
        const Slot* const slots = slots_.data();
        int32_t node = kRoot;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // The array reaches 256 slots past every base, so `child` is in range.
            const int32_t child = slots[node].base + bytes[i];
            if (slots[child].parent != node) break;
            node = child;
            if (slots[node].id >= 0) match = Match{i + 1, slots[node].id};
        }
        return match;
    }

private:
    friend class PrefixIndexBuilder;

    struct Slot {
        int32_t base = 0;     // a child by byte b sits at slot base + b
        int32_t parent = -1;  // the node whose child this slot is; -1 for a free slot and the root
        int32_t id = -1;      // id of the entry that ends here, -1 when none does
    };
    static constexpr int32_t kRoot = 0;

    std::vector<Slot> slots_;  // the double array; empty for an index that matches nothing
};

}  // namespace quorvel

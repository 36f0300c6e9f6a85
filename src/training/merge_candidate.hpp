// MergeCandidate: one queued pair of adjacent symbols, and what "best pair" means.
#pragma once

#include <cstdint>

#include "training/symbol_table.hpp"

namespace quorvel::training {

struct MergeCandidate {
    uint64_t count;  // the pair's weighted count when it was queued
    uint32_t pair;   // index of the pair's statistics
    uint16_t left;   // the left symbol's id
    uint16_t right;  // the right symbol's id
};

// The ranking of pairs, as a max-heap's "less than": `a` ranks below `b` when
// it has the lower count; among equal counts, when its left symbol comes
// later in byte order; then when its right symbol does. No two pairs share
// both symbols, so the order is total and the choice never depends on memory
// layout, hash keys or the order in which pairs were found.
class MergeOrder {
public:
    explicit MergeOrder(const SymbolTable& symbols) : symbols_(&symbols) {}

    bool operator()(const MergeCandidate& a, const MergeCandidate& b) const {
        if (a.count != b.count) return a.count < b.count;
        if (const int by_left = symbols_->compare(a.left, b.left)) return by_left > 0;
        return symbols_->compare(a.right, b.right) > 0;
    }

private:
    const SymbolTable* symbols_;
};

}  // namespace quorvel::training

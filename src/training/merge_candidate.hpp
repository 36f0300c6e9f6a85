// MergeCandidate: one queued pair of adjacent symbols, and what "best pair" means.
#pragma once

#include <cstdint>

#include "training/symbol_table.hpp"

namespace quorvel::training {

struct MergeCandidate {
    uint64_t count;   // the pair's weighted count when it was queued
    SymbolKey left;   // the left symbol's place in byte order
    SymbolKey right;  // the right symbol's place in byte order
    uint32_t pair;    // index of the pair's statistics

    // True when `this` ranks below `other`, so a max-heap yields the best pair:
    // the highest count; among equal counts the smallest left symbol in byte
    // order; then the smallest right symbol. No two pairs share both symbols,
    // so the order is total and the choice never depends on memory layout.
    bool operator<(const MergeCandidate& other) const {
        if (count != other.count) return count < other.count;
        if (const int by_left = left.compare(other.left)) return by_left > 0;
        return right.compare(other.right) > 0;
    }
};

}  // namespace quorvel::training

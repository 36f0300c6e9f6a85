// MergeCandidate: one queued pair of adjacent symbols, and what "best pair" means.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::training {

struct MergeCandidate {
    uint64_t count;            // the pair's weighted count when it was queued
    uint32_t pair;             // index of the pair's statistics
    const std::string* left;   // the left symbol's bytes (interned; never moves)
    const std::string* right;  // the right symbol's bytes

    // True when `this` ranks below `other`, so a max-heap yields the best pair:
    // the highest count; among equal counts the smallest left symbol in byte
    // order; then the smallest right symbol. std::string compares bytes as
    // unsigned values, and no two pairs share both symbols, so this order is
    // total and training never depends on where a pair happens to sit in memory.
    bool operator<(const MergeCandidate& other) const {
        if (count != other.count) return count < other.count;
        if (const int by_left = left->compare(*other.left)) return by_left > 0;
        return right->compare(*other.right) > 0;
    }
};

}  // namespace quorvel::training

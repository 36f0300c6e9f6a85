// Keyed hashing for the hash tables that corpus words and vocabulary entries fill.
//
// A table whose hash anyone can compute can be fed keys that all land on one
// probe run, which turns each lookup into a walk over the whole table (a few
// hundred thousand crafted words took minutes). So every such table hashes
// with a key drawn at random once per process: without the key, nobody can
// tell which inputs collide. Results never depend on the key (every table's
// users either look keys up or sort what they iterate), only speed does.
//
// The hash folds a 128-bit product of key-masked input words (high half XOR
// low half): one multiplication mixes every input bit into every output bit,
// and which inputs collide depends on the key through the carries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"

namespace quorvel {

// The process's hash key: random, drawn on first use. A test may fix it (see
// set_hash_key_for_testing) to show that results do not depend on it.
uint64_t hash_key() noexcept;

// Tests only: makes `key` the process's hash key for every table created from
// now on (tables keep the key they were created with). The environment
// variable QUORVEL_TEST_HASH_KEY (a decimal or 0x-prefixed number), read once
// at the first use, does the same for a whole process, such as a Python test
// run in a subprocess.
void set_hash_key_for_testing(uint64_t key) noexcept;

// The high and low halves of a * b, XORed together.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// A table's hashing state: three secrets derived from the process key.
class KeyedHash {
public:
    KeyedHash() noexcept : KeyedHash(hash_key()) {}
    explicit KeyedHash(uint64_t key) noexcept
        : k0_(key ^ 0xa0761d6478bd642fULL), k1_(key * 0xe7037ed1a0b428dbULL ^ 0x8ebc6af09c88c6e3ULL),
          k2_(((key + 0x589965cc75374cc3ULL) ^ 0x1d8e4e27c47d124fULL) | 1) {}

    // A key of up to 16 bytes given as its two little-endian halves (zero
    // beyond its length) and its length. One folded product of the two halves
    // does the mixing; the length (which tells "a" from "a\0") is multiplied
    // apart, alongside, so the two multiplications overlap.
    uint64_t words(uint64_t low, uint64_t high, uint64_t length) const noexcept {
        return fold_multiply(low ^ k0_, high ^ k1_) ^ (length * k2_);
    }

    // A 64-bit integer key.
    uint64_t number(uint64_t value) const noexcept { return fold_multiply(value ^ k0_, k1_ | 1); }

    // Any byte string.
    uint64_t bytes(const char* data, std::size_t length) const noexcept {
        if (length <= 16) {
            const uint64_t low = load_padded(data, length, data + length);
            const uint64_t high = length > 8 ? load_padded(data + 8, length - 8, data + length) : 0;
            return words(low, high, length);
        }
        uint64_t state = k2_;
        const char* p = data;
        std::size_t left = length;
        for (; left > 16; p += 16, left -= 16) {
            state = fold_multiply(load64(p) ^ k0_, load64(p + 8) ^ state);
        }
        // The last 16 bytes, read whole even where they overlap the previous block.
        const char* tail = data + length - 16;
        state = fold_multiply(load64(tail) ^ k1_, load64(tail + 8) ^ state);
        return fold_multiply(state ^ k0_, length ^ k1_);
    }

private:
    uint64_t k0_;
    uint64_t k1_;
    uint64_t k2_;
};

}  // namespace quorvel

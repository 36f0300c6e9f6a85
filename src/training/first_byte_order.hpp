// FirstByteOrder: the order in which a list of distinct words, sorted in byte
// order, first shows each byte (word by word, left to right within a word):
// the order of the byte entries of a BPE vocabulary.
//
// Found without sorting the words: for each byte, the smallest word holding
// it, and where. Words are told apart by their first eight bytes where those
// differ, and otherwise compared whole, but one word with another at most
// once, however long the two are. The words may come in any order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/byte_order.hpp"
#include "common/cancel_check.hpp"

namespace quorvel::training {

class FirstByteOrder {
public:
    explicit FirstByteOrder(const CancelCheck& cancel) : cancel_(cancel) {}

    // Adds a word distinct from those added before, whose bytes stay where
    // they are until bytes() is called: distinct words never share their
    // storage, which tells them apart.
    void add(std::string_view word);

    // Takes in what `other` found, words distinct from those added here (as
    // if they had been added here too), so that parts of a list can be
    // looked at apart, then put together.
    void add_all(const FirstByteOrder& other);

    // Every byte of the words added, in the order the sorted list first shows them.
    std::vector<unsigned char> bytes() const;

private:
    struct Compared {
        const char* other;  // a word the current one was compared with
        bool smaller;       // whether the current one sorts before it
    };

    const CancelCheck& cancel_;
    std::array<ByteOrderKey, 256> first_word_{};  // smallest word holding the byte
    std::array<uint32_t, 256> first_position_{};  // where that word first holds it
    std::array<bool, 256> seen_{};
    std::array<uint64_t, 256> visited_{};  // the last word (numbered from 1) whose first such byte was looked at
    uint64_t number_ = 0;                  // words added
    std::vector<Compared> compared_;       // the current word's comparisons
};

}  // namespace quorvel::training

// FirstByteOrder: the smallest word holding each byte, found word by word.
#include "training/first_byte_order.hpp"

#include <algorithm>

namespace quorvel::training {

// number_ stamps visited_ per word, so marking a byte seen needs no clearing of the 256 entries.
// compared_ caches, for this word only, its comparison with each stored first word whose prefix
// equals its own, as one stored word can be first for many bytes.
void FirstByteOrder::add(std::string_view word) {
    ++number_;
    compared_.clear();
    const ByteOrderKey key(word);
    for (uint32_t position = 0; position < word.size(); ++position) {
        // Cancel is checked at positions 1048575, 2097151 and so on, once per 2^20 bytes of a
        // word.
        if ((position & 0xfffff) == 0xfffff) cancel_();
        const auto byte = static_cast<unsigned char>(word[position]);
        if (visited_[byte] == number_) continue;  // only a byte's first position counts
        visited_[byte] = number_;
        bool smaller = !seen_[byte];
        if (seen_[byte]) {
            const ByteOrderKey& first = first_word_[byte];
            if (key.prefix != first.prefix) {
                smaller = key < first;  // settled by the prefixes alone
            } else {
                // Distinct words never share their bytes' storage: same data, same word.
                auto known = std::find_if(compared_.begin(), compared_.end(),
                                          [&](const Compared& c) { return c.other == first.bytes.data(); });
                if (known == compared_.end()) {
                    compared_.push_back(Compared{first.bytes.data(), key < first});
                    known = compared_.end() - 1;
                }
                smaller = known->smaller;
            }
        }
        // An equal word is not smaller, so for ties the word added first stays.
        if (smaller) {
            seen_[byte] = true;
            first_word_[byte] = key;
            first_position_[byte] = position;
        }
    }
}

void FirstByteOrder::add_all(const FirstByteOrder& other) {
    for (int byte = 0; byte < 256; ++byte) {
        if (!other.seen_[byte]) continue;
        // Per byte, the smaller first word wins, and on equal words this table's entry stays.
        if (!seen_[byte] || other.first_word_[byte] < first_word_[byte]) {
            seen_[byte] = true;
            first_word_[byte] = other.first_word_[byte];
            first_position_[byte] = other.first_position_[byte];
        }
    }
}

std::vector<unsigned char> FirstByteOrder::bytes() const {
    std::vector<unsigned char> order;
    for (int byte = 0; byte < 256; ++byte) {
        if (seen_[byte]) order.push_back(static_cast<unsigned char>(byte));
    }
    // Bytes are ordered by their first word, then by their first position in it, so bytes sharing
    // a first word keep the order they appear in that word.
    std::sort(order.begin(), order.end(), [&](unsigned char a, unsigned char b) {
        if (const int by_word = first_word_[a].compare(first_word_[b])) return by_word < 0;
        return first_position_[a] < first_position_[b];
    });
    return order;
}

}  // namespace quorvel::training

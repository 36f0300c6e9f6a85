// WordList: distinct words with their counts, in the order they were listed.
//
// A learner lays it out as it lays out a WordCounts table (for_each and size
// are all it asks of either); the superwords training lists its pieces this
// way, numbered as it met them, instead of hashing them into a table again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::training {

struct WordList {
    std::vector<std::string_view> words;  // distinct; their bytes are kept alive by the list's maker
    std::vector<uint64_t> counts;         // by word

    std::size_t size() const { return words.size(); }

    // Calls visit(word, count) for each word, in the list's order.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (std::size_t i = 0; i < words.size(); ++i) visit(words[i], counts[i]);
    }
};

}  // namespace quorvel::training

// PieceTable: a vocabulary's entries laid out for decoding.
//
// Decoding reads one entry per id, in no order the cache can predict. The
// entries' bytes back to back, with where each begins, take a fraction of the
// room of the token list (a string object per entry, its bytes elsewhere),
// so more of a vocabulary stays in the cache; and the zero bytes after the
// last entry let a short entry be copied as a whole fixed-width block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class PieceTable {
public:
    // Bytes that can always be read from the start of any piece, past its end
    // included: a copy of that width needs no branch on the piece's length.
    static constexpr std::size_t kBlock = 16;

    // The pieces of `tokens`, then the literal "<unk>" for any other id.
    explicit PieceTable(const std::vector<std::string>& tokens);

    // Where the piece of `id` is: the entry, or "<unk>" for an id outside the
    // vocabulary (negative ones included).
    std::size_t slot(int32_t id) const {
        const auto index = static_cast<uint32_t>(id);
        return index < entries_ ? index : entries_;
    }
    const char* data(std::size_t slot) const { return bytes_.data() + starts_[slot]; }
    std::size_t size(std::size_t slot) const { return starts_[slot + 1] - starts_[slot]; }

private:
    std::size_t entries_;          // the vocabulary's size; slot entries_ holds "<unk>"
    std::vector<uint64_t> starts_; // where each slot's piece begins in bytes_; entries_ + 2 values
    std::string bytes_;            // every piece back to back, then kBlock zero bytes
};

}  // namespace quorvel

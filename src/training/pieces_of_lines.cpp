// Pieces of lines: the lines cut into leading_space pieces, each distinct
// piece numbered as the lines first show it.
//
// Pieces are looked up a batch at a time (across lines, which are often
// short), their slots requested together so that the memory loads overlap;
// the index is sized for about as many pieces as lines (on code they are
// almost as many), so it seldom regrows and a batch's probes stay good.
// Cutting the table's parts on several threads, each numbering its own
// pieces, and merging the numberings was slower on two cores than this one
// pass: most pieces occur in every part, so each part's index held most of
// them again, and the merge looked them all up once more.
#include "training/pieces_of_lines.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/fixed_texts.hpp"
#include "model/token_index.hpp"
#include "training/first_byte_order.hpp"
#include "training/pretokenize.hpp"

namespace quorvel::training {

namespace {

// Line bytes cut between two cancellation checks.
constexpr uint64_t kBytesBetweenChecks = uint64_t{1} << 20;

}  // namespace

PiecesOfLines pieces_of_lines(const WordCounts& lines, const CancelCheck& cancel) {
    PiecesOfLines out;
    std::vector<std::string_view>& pieces = out.pieces.words;
    std::vector<uint64_t>& counts = out.pieces.counts;
    std::vector<uint32_t>& sequence = out.line_pieces.sequence;
    TokenIndex ids;  // piece -> id
    FirstByteOrder first_bytes(cancel);
    ids.reserve(lines.size());
    pieces.reserve(lines.size());
    counts.reserve(lines.size());

    struct Batched {
        std::string_view piece;
        uint64_t count;  // the count of its line
        bool laid_out;   // whether its line is laid out (a line of one byte is only counted)
    };
    constexpr std::size_t kBatch = 32;
    Batched batch[kBatch];
    TokenIndex::Probe probes[kBatch];
    std::size_t batched = 0;
    const auto look_up = [&]() {
        const std::size_t capacity = ids.capacity();  // the probes' table, until an insertion regrows it
        for (std::size_t i = 0; i < batched; ++i) {
            const Batched& b = batch[i];
            const auto next = static_cast<int32_t>(pieces.size());
            const int32_t id = ids.capacity() == capacity ? ids.find_or_insert(b.piece, next, probes[i])
                                                          : ids.find_or_insert(b.piece, next);
            if (id == next) {
                if (id == INT32_MAX) throw std::length_error("too many distinct pieces in the corpus for BPE training");
                pieces.push_back(b.piece);
                counts.push_back(b.count);
                first_bytes.add(b.piece);
            } else if (__builtin_add_overflow(counts[id], b.count, &counts[id])) [[unlikely]] {
                throw std::overflow_error(counts_beyond_64_bits(b.piece));
            }
            if (b.laid_out) sequence.push_back(static_cast<uint32_t>(id));
        }
        batched = 0;
    };
    uint64_t since_check = 0;
    lines.for_each([&](std::string_view line, uint64_t count) {
        const char* const end = line.data() + line.size();
        for_each_leading_space_piece(line, [&](std::string_view piece) {
            probes[batched] = ids.probe(piece, end);
            batch[batched++] = Batched{piece, count, line.size() >= 2};
            if (batched == kBatch) look_up();
        });
        since_check += line.size() + 1;
        if (since_check >= kBytesBetweenChecks) {
            since_check = 0;
            cancel();
        }
    });
    look_up();

    out.byte_order = first_bytes.bytes();
    out.line_pieces.length.resize(pieces.size());
    for (std::size_t id = 0; id < pieces.size(); ++id) out.line_pieces.length[id] = static_cast<uint32_t>(pieces[id].size());
    return out;
}

}  // namespace quorvel::training

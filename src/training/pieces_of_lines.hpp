// The leading_space pieces of a corpus's distinct lines, for the superwords
// training: each distinct piece once, with the total count of the lines that
// hold it, and each line as the ids of its pieces.
#pragma once

#include <vector>

#include "common/cancel_check.hpp"
#include "training/merge_learner.hpp"
#include "training/word_counts.hpp"
#include "training/word_list.hpp"

namespace quorvel::training {

struct PiecesOfLines {
    WordList pieces;         // by id, in the order the lines first show them; views into the lines
    LinePieces line_pieces;  // the lines as piece ids, for the learner of lines
    std::vector<unsigned char> byte_order;  // the pieces' bytes as FirstByteOrder orders them
};

// Cuts every line of `lines` into its pieces, looking each piece occurrence up
// once: the learner of lines then copies each piece's symbols by its id
// instead of cutting the line and finding its pieces again; each new piece's
// bytes are ordered while they are at hand. The pieces stay views into
// `lines`, which must outlive them.
PiecesOfLines pieces_of_lines(const WordCounts& lines, const CancelCheck& cancel);

}  // namespace quorvel::training

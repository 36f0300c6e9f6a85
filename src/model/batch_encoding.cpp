// Encoding on several threads: the work is cut into tasks of about the same
// size, handed out in turn from a shared counter, and each task's ids kept
// apart until all are done, then read in task order.
#include "model/batch_encoding.hpp"

#include <algorithm>
#include <cstring>

#include "common/large_pages.hpp"
#include "common/threads.hpp"

namespace quorvel {

namespace {

// Below this much text per thread, another thread does not pay for its start.
constexpr std::size_t kMinBytesPerThread = std::size_t{64} << 10;
// The text one task encodes: large enough that handing it out costs nothing,
// small enough that threads finish together and a cancellation is noticed soon.
constexpr std::size_t kTaskBytes = std::size_t{256} << 10;
// The most ids room is reserved for before a text is encoded on one thread
// (1 GiB of address space; see encode_long_text).
constexpr std::size_t kMostReservedIds = std::size_t{256} << 20;

}  // namespace

void EncodedBatch::copy_ids_to(int32_t* out) const {
    for (const Piece& piece : pieces_) {
        if (piece.ids.empty()) continue;
        std::memcpy(out, piece.ids.data(), piece.ids.size() * sizeof(int32_t));
        out += piece.ids.size();
    }
}

std::vector<int32_t> EncodedBatch::take_ids() {
    if (pieces_.size() == 1) return std::move(pieces_.front().ids);
    std::vector<int32_t> ids;
    ids.reserve(total_ids());
    advise_large_pages(ids.data(), ids.capacity() * sizeof(int32_t));
    for (Piece& piece : pieces_) {
        ids.insert(ids.end(), piece.ids.begin(), piece.ids.end());
        std::vector<int32_t>().swap(piece.ids);  // each piece's memory back as soon as it is copied
    }
    return ids;
}

unsigned threads_for(std::size_t bytes, unsigned requested) {
    unsigned threads = requested != 0 ? requested : available_threads();
    const std::size_t useful = std::max<std::size_t>(1, bytes / kMinBytesPerThread);
    return static_cast<unsigned>(std::min<std::size_t>(threads, useful));
}

EncodedBatch encode_batch(const Vocabulary& vocabulary, std::size_t count, const TextSource& texts,
                          std::span<const std::size_t> size_hints, unsigned threads, const CancelCheck& cancel,
                          std::optional<int32_t> line_feed_id) {
    EncodedBatch batch;
    // Consecutive texts form a task until it holds about kTaskBytes.
    std::size_t total_bytes = 0;
    std::size_t task_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t bytes = i < size_hints.size() ? size_hints[i] : 1;
        if (batch.pieces_.empty() || task_bytes >= kTaskBytes) {
            batch.pieces_.push_back({i, 0, {}});
            task_bytes = 0;
        }
        ++batch.pieces_.back().text_count;
        task_bytes += bytes + 1;  // an empty text still costs a little
        total_bytes += bytes;
    }
    std::vector<std::vector<int64_t>> lengths(batch.pieces_.size());  // ids per text, per task
    const unsigned used = threads_for(total_bytes, threads);
    // On one thread the tasks run in order, so they all append to the first
    // piece, which then holds every text: its ids become the result without a
    // copy, in room reserved once (the pages the ids never reach are never touched).
    const bool one_piece = used == 1 && !batch.pieces_.empty();
    if (one_piece) {
        std::vector<int32_t>& ids = batch.pieces_.front().ids;
        ids.reserve(std::min(total_bytes / 2 + 1, kMostReservedIds));
        advise_large_pages(ids.data(), ids.capacity() * sizeof(int32_t));
    }
    run_tasks(
        batch.pieces_.size(), used,
        [&](std::size_t k) {
            const EncodedBatch::Piece& piece = batch.pieces_[k];
            std::vector<int32_t>& ids = one_piece ? batch.pieces_.front().ids : batch.pieces_[k].ids;
            std::string scratch;
            lengths[k].reserve(piece.text_count);
            for (std::size_t i = piece.first_text; i < piece.first_text + piece.text_count; ++i) {
                const std::size_t before = ids.size();
                if (line_feed_id) {
                    vocabulary.encode_ids_by_line(texts(i, scratch), *line_feed_id, ids);
                } else {
                    vocabulary.encode_ids(texts(i, scratch), ids);
                }
                lengths[k].push_back(static_cast<int64_t>(ids.size() - before));
            }
        },
        cancel);
    if (one_piece) {
        batch.pieces_.resize(1);
        batch.pieces_.front().text_count = count;
    }
    batch.offsets_.reserve(count + 1);
    for (const std::vector<int64_t>& task_lengths : lengths) {
        for (int64_t length : task_lengths) batch.offsets_.push_back(batch.offsets_.back() + length);
    }
    return batch;
}

EncodedBatch encode_long_text(const Vocabulary& vocabulary, std::string_view text, unsigned threads,
                              const CancelCheck& cancel) {
    EncodedBatch batch;
    const unsigned used = threads_for(text.size(), threads);
    // On several threads a task walks PrefixIndex::kLanes consecutive pieces
    // side by side, each into its own piece's ids (a piece cut into lanes
    // would have to copy three of its four lanes' ids back into one).
    constexpr std::size_t kPiecesPerTask = PrefixIndex::kLanes;
    const std::vector<std::string_view> pieces =
        used == 1 ? std::vector<std::string_view>{text}
                  : cut_text_into_pieces(vocabulary, text, kTaskBytes / kPiecesPerTask);
    batch.pieces_.resize(pieces.size());
    // On one thread the text's ids go straight into the vector that becomes
    // the result, given room for the most ids the text can have: it never
    // grows (a copy of everything written so far, and fresh pages for twice
    // that), and the room the ids do not reach is never touched. Beyond
    // kMostReservedIds the ids' usual room is reserved instead, and grows.
    if (pieces.size() == 1) {
        const std::size_t most = vocabulary.most_ids(text.size());
        std::vector<int32_t>& ids = batch.pieces_.front().ids;
        if (most <= kMostReservedIds) {
            ids.reserve(most);
            advise_large_pages(ids.data(), ids.capacity() * sizeof(int32_t));
        }
    }
    std::vector<std::vector<int32_t>*> piece_ids;
    for (EncodedBatch::Piece& piece : batch.pieces_) piece_ids.push_back(&piece.ids);
    const std::size_t tasks = (pieces.size() + kPiecesPerTask - 1) / kPiecesPerTask;
    run_tasks(
        tasks, used,
        [&](std::size_t task) {
            const std::size_t first = task * kPiecesPerTask;
            const std::size_t count = std::min(kPiecesPerTask, pieces.size() - first);
            vocabulary.encode_ids_of_each(std::span(pieces).subspan(first, count),
                                          std::span(piece_ids).subspan(first, count));
        },
        cancel);
    // One text, split between pieces: only the last piece "holds it whole"
    // for the bookkeeping; its ids are read through copy_ids_to.
    std::size_t total = 0;
    for (const EncodedBatch::Piece& piece : batch.pieces_) total += piece.ids.size();
    batch.offsets_.push_back(static_cast<int64_t>(total));
    return batch;
}

std::vector<std::string_view> cut_text_into_pieces(const Vocabulary& vocabulary, std::string_view text,
                                                   std::size_t piece_bytes) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (text.size() - start > piece_bytes) {
        std::size_t cut = start + piece_bytes;
        while (cut < text.size() && !vocabulary.cut_bytes[static_cast<unsigned char>(text[cut])]) ++cut;
        if (cut == text.size()) break;
        pieces.push_back(text.substr(start, cut - start));
        start = cut;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace quorvel

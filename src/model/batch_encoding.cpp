// Encoding on several threads: the work is cut into tasks of about the same
// size, handed out in turn from a shared counter, and each task's ids kept
// apart until all are done, then read in task order.
#include "model/batch_encoding.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "common/page_advice.hpp"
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

void EncodedBatch::join_pieces() {
    if (pieces_.size() <= 1) return;
    Piece whole{0, text_count(), {}};
    whole.ids.reserve(total_ids());
    advise_large_pages(whole.ids.data(), whole.ids.capacity() * sizeof(int32_t));
    for (Piece& piece : pieces_) {
        whole.ids.insert(whole.ids.end(), piece.ids.begin(), piece.ids.end());
        std::vector<int32_t>().swap(piece.ids);  // each piece's memory back as soon as it is copied
    }
    pieces_.clear();
    pieces_.push_back(std::move(whole));
}

std::vector<int32_t> EncodedBatch::take_ids() {
    join_pieces();
    if (pieces_.empty()) return {};
    return std::move(pieces_.front().ids);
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

namespace {

// The ids of a long text's tasks, appended to the result in task order as
// the tasks finish: a task's ids wait in buffers of their own only until
// the tasks before it are in, and the buffers go round again. The result is
// thus written once, in room reserved for it, while the other threads walk
// on; ids kept apart per piece until the end would take fresh memory on
// every call, and a final copy of all of them on one thread.
class IdsInTaskOrder {
public:
    using Buffers = std::array<std::vector<int32_t>, PrefixIndex::kLanes>;

    explicit IdsInTaskOrder(std::vector<int32_t>& ids) : ids_(ids) {}

    // Empty buffers for a task's pieces.
    Buffers take_buffers() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return Buffers{};
        Buffers buffers = std::move(spare_.back());
        spare_.pop_back();
        return buffers;
    }

    // Task `task`'s pieces' ids, in order; appends them, and those of the
    // finished tasks after it, once every task before it is in.
    void finish(std::size_t task, Buffers&& buffers) {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.emplace(task, std::move(buffers));
        for (auto first = waiting_.begin(); first != waiting_.end() && first->first == next_;
             first = waiting_.begin()) {
            for (std::vector<int32_t>& piece : first->second) {
                ids_.insert(ids_.end(), piece.begin(), piece.end());
                piece.clear();
            }
            spare_.push_back(std::move(first->second));
            waiting_.erase(first);
            ++next_;
        }
    }

private:
    std::mutex mutex_;
    std::vector<int32_t>& ids_;
    std::size_t next_ = 0;                     // the task whose ids come next
    std::map<std::size_t, Buffers> waiting_;   // finished tasks waiting for those before them
    std::vector<Buffers> spare_;               // emptied buffers, for the tasks to come
};

}  // namespace

EncodedBatch encode_long_text(const Vocabulary& vocabulary, std::string_view text, unsigned threads,
                              const CancelCheck& cancel) {
    EncodedBatch batch;
    batch.pieces_.resize(1);
    std::vector<int32_t>& ids = batch.pieces_.front().ids;
    // The ids go straight into the vector that becomes the result, given room
    // for the most ids the text can have: it never grows (a copy of
    // everything written so far, and fresh pages for twice that), and the
    // room the ids do not reach is never touched. Beyond kMostReservedIds the
    // ids' usual room is reserved instead, and grows.
    const std::size_t most = vocabulary.most_ids(text.size());
    if (most <= kMostReservedIds) {
        ids.reserve(most);
        advise_large_pages(ids.data(), ids.capacity() * sizeof(int32_t));
    }
    const unsigned used = threads_for(text.size(), threads);
    if (used == 1) {
        vocabulary.encode_ids(text, ids);
        cancel();
    } else {
        // A task walks PrefixIndex::kLanes consecutive pieces side by side,
        // each into its own buffer.
        constexpr std::size_t kPiecesPerTask = PrefixIndex::kLanes;
        const std::vector<std::string_view> pieces =
            cut_text_into_pieces(vocabulary, text, kTaskBytes / kPiecesPerTask);
        IdsInTaskOrder in_order(ids);
        run_tasks(
            (pieces.size() + kPiecesPerTask - 1) / kPiecesPerTask, used,
            [&](std::size_t task) {
                const std::size_t first = task * kPiecesPerTask;
                const std::size_t count = std::min(kPiecesPerTask, pieces.size() - first);
                IdsInTaskOrder::Buffers buffers = in_order.take_buffers();
                std::vector<int32_t>* outputs[kPiecesPerTask];
                for (std::size_t k = 0; k < kPiecesPerTask; ++k) outputs[k] = &buffers[k];
                vocabulary.encode_ids_of_each(std::span(pieces).subspan(first, count),
                                              std::span(outputs).subspan(0, count));
                in_order.finish(task, std::move(buffers));
            },
            cancel);
    }
    batch.pieces_.front().text_count = 1;
    batch.offsets_.push_back(static_cast<int64_t>(ids.size()));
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

// Encoding many texts, or one long text, on several threads.
//
// The work runs on a vocabulary snapshot, outside the model's lock, so the
// caller may release its own locks (the interpreter's) while it runs, and a
// training or load on the same model neither waits for it nor disturbs it.
// Results are the same as encoding every text on its own, whatever the
// number of threads: texts, and the pieces a long text is cut into, are
// encoded independently and their ids put back together in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_check.hpp"
#include "model/vocabulary.hpp"

namespace quorvel {

// Gives the bytes of text `i`. It may convert them into `scratch` (each
// worker thread has its own) and return a view of it; it runs on worker
// threads, so it must not need any lock the caller holds. It throws to refuse
// a text; the whole batch then fails with that exception.
using TextSource = std::function<std::string_view(std::size_t i, std::string& scratch)>;

// The ids of a batch, as the threads left them: pieces of consecutive texts,
// each piece's ids back to back.
class EncodedBatch {
public:
    std::size_t text_count() const { return offsets_.size() - 1; }
    std::size_t total_ids() const { return static_cast<std::size_t>(offsets_.back()); }
    // Text i's ids are the ids from offsets()[i] up to offsets()[i + 1] of the
    // whole batch; text_count() + 1 entries, the first 0.
    const std::vector<int64_t>& offsets() const { return offsets_; }
    // Writes every id in order to `out`, which has room for total_ids().
    void copy_ids_to(int32_t* out) const;
    // Makes the batch one piece holding every id in order: a batch of
    // several pieces has them copied into one vector made at their total
    // size. A copy of tens of megabytes takes milliseconds: callers that
    // release the interpreter lock join before they take it back.
    void join_pieces();
    // Every id in order, as one vector (the pieces joined first): the batch
    // hands over the vector its ids are in, keeps its offsets and loses its ids.
    std::vector<int32_t> take_ids();
    // The offsets, taken out of the batch (see offsets()).
    std::vector<int64_t> take_offsets() { return std::move(offsets_); }
    // Calls visit(ids) for each text in order, with a span of its ids. For a
    // batch of texts (encode_batch), where no text is split between pieces.
    template <typename Visit>
    void for_each_text(Visit&& visit) const {
        std::size_t text = 0;
        for (const Piece& piece : pieces_) {
            const int32_t* ids = piece.ids.data();
            for (std::size_t end = piece.first_text + piece.text_count; text < end; ++text) {
                const auto length = static_cast<std::size_t>(offsets_[text + 1] - offsets_[text]);
                visit(std::span<const int32_t>(ids, length));
                ids += length;
            }
        }
    }

private:
    friend EncodedBatch encode_batch(const Vocabulary&, std::size_t, const TextSource&,
                                     std::span<const std::size_t>, unsigned, const CancelCheck&,
                                     std::optional<int32_t>);
    friend EncodedBatch encode_long_text(const Vocabulary&, std::string_view, unsigned, const CancelCheck&);

    struct Piece {
        std::size_t first_text = 0;   // the first text this piece holds ids of
        std::size_t text_count = 0;   // how many consecutive texts it holds whole
        std::vector<int32_t> ids;     // their ids, back to back
    };
    std::vector<Piece> pieces_;         // in text order
    std::vector<int64_t> offsets_{0};   // see offsets()
};

// The threads a job of `bytes` bytes uses when `requested` are asked for:
// 0 means one per processor the process may use (available_threads()); a
// small job runs on the calling thread alone, since starting threads would
// cost more than they save.
unsigned threads_for(std::size_t bytes, unsigned requested);

// Encodes `count` texts, each as Vocabulary::encode_ids would, on `threads`
// threads (the calling one included). `size_hints` (one per text, or empty)
// estimates each text's bytes and only balances the work. `cancel` is called
// on the calling thread only, between pieces of work. With `line_feed_id`,
// each text is encoded as Vocabulary::encode_ids_by_line encodes it.
EncodedBatch encode_batch(const Vocabulary& vocabulary, std::size_t count, const TextSource& texts,
                          std::span<const std::size_t> size_hints, unsigned threads,
                          const CancelCheck& cancel = {}, std::optional<int32_t> line_feed_id = std::nullopt);

// Encodes one text as Vocabulary::encode_ids would, cut into pieces at bytes
// where a cut cannot change the result (see Vocabulary::cut_bytes), so that
// several threads can share it. The batch holds one text, in one piece:
// take_ids hands its vector over without a copy.
EncodedBatch encode_long_text(const Vocabulary& vocabulary, std::string_view text, unsigned threads,
                              const CancelCheck& cancel = {});

// Cuts `text` into pieces of about `piece_bytes` bytes, each cut made just
// before a byte of vocabulary.cut_bytes; encoding the pieces one by one gives
// the ids of the whole text. A text with no such byte stays one piece.
std::vector<std::string_view> cut_text_into_pieces(const Vocabulary& vocabulary, std::string_view text,
                                                   std::size_t piece_bytes);

}  // namespace quorvel

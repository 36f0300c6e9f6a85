// Encoding: text to ids or tokens.
//
// Both operations make the same cut of the text; they differ only in what
// they record for each unit. The model's operations cut under its lock, into
// a plain vector that the binding turns into Python objects after the lock is
// released.
#include <algorithm>
#include <array>
#include <bitset>
#include <string>
#include <string_view>
#include <vector>

#include "common/fixed_texts.hpp"
#include "common/whitespace.hpp"
#include "model/tokenizer_model.hpp"

namespace quorvel {

namespace {

// Cuts `text` by the rule of `vocabulary`'s mode and calls emit(unit, id) for
// each unit in order, with id -1 for a unit the vocabulary does not hold.
// WORD: each whitespace-separated word, looked up whole. BPE: greedy longest
// matches over the bytes, with one unmatched byte as the unit where no entry
// begins; a match's bytes are its entry's, which the prefix index leaves to
// the vocabulary.
template <typename Emit>
void cut_text(const Vocabulary& vocabulary, std::string_view text, Emit&& emit) {
    if (vocabulary.mode == TokenizerMode::WORD) {
        // Words are looked up in batches: the probes of a whole batch are
        // computed, and their slots requested from memory, before the first
        // is resolved, so the cache misses of a batch overlap instead of
        // queueing one behind the other.
        constexpr std::size_t kBatch = 16;
        std::array<std::string_view, kBatch> words;
        std::array<TokenIndex::Probe, kBatch> probes;
        std::size_t count = 0;
        const TokenIndex& index = vocabulary.index;
        const char* const text_end = text.data() + text.size();
        const auto resolve = [&] {
            for (std::size_t i = 0; i < count; ++i) emit(words[i], index.find(words[i], probes[i]));
            count = 0;
        };
        for_each_word(text, [&](std::string_view word) {
            words[count] = word;
            probes[count] = index.probe(word, text_end);
            if (++count == kBatch) resolve();
        });
        resolve();
    } else {
        std::vector<int32_t> ids;
        vocabulary.prefix_index().cut(text, PrefixIndex::kUnknown, ids);
        const char* unit = text.data();
        for (const int32_t id : ids) {
            const std::size_t length = id >= 0 ? vocabulary.tokens[static_cast<std::size_t>(id)].size() : 1;
            emit(std::string_view(unit, length), id);
            unit += length;
        }
    }
}

// Room for the ids up front, so that the cut rarely grows the vector: a word
// takes at least two bytes with its separator, and a BPE vocabulary's matches
// are rarely shorter on average. Growth beyond this stays amortised; pages
// the ids never reach are never touched.
std::size_t expected_units(std::string_view text) {
    return text.size() / 2 + 1;
}

// Texts shorter than this are cut by one walk: splitting them costs more
// than the overlap of several walks saves.
constexpr std::size_t kLaneTextBytes = std::size_t{16} << 10;

// Splits `text` into PrefixIndex::kLanes pieces of about equal size, each cut
// made just before a byte of `cut_bytes`, so that the pieces' ids, one after
// the other, are the text's. False when the text has too few such bytes.
bool split_for_lanes(std::string_view text, const std::bitset<256>& cut_bytes,
                     std::string_view (&pieces)[PrefixIndex::kLanes]) {
    constexpr std::size_t kLanes = PrefixIndex::kLanes;
    std::size_t start = 0;
    for (std::size_t k = 1; k < kLanes; ++k) {
        std::size_t cut = std::max(start + 1, text.size() * k / kLanes);
        while (cut < text.size() && !cut_bytes[static_cast<unsigned char>(text[cut])]) ++cut;
        if (cut >= text.size()) return false;
        pieces[k - 1] = text.substr(start, cut - start);
        start = cut;
    }
    pieces[kLanes - 1] = text.substr(start);
    return true;
}

// Text a long BPE text's walk takes at a time: cut into PrefixIndex::kLanes
// pieces walked side by side, the first piece's ids straight into `ids`, the
// others' into buffers this thread keeps, then appended in order. A window
// this size keeps those buffers small enough to stay in the cache and to be
// kept from one call to the next: buffers as long as a whole text's lanes
// would take fresh pages from the kernel on every call, and a page fault
// costs more than walking the bytes whose ids fill it.
constexpr std::size_t kLaneWindowBytes = std::size_t{256} << 10;

// Where the window that starts at `start` ends: kLaneWindowBytes on, moved to
// the next byte of `cut_bytes`, or the text's end where none follows.
std::size_t window_end(std::string_view text, std::size_t start, const std::bitset<256>& cut_bytes) {
    if (text.size() - start <= kLaneWindowBytes + kLaneTextBytes) return text.size();
    std::size_t cut = start + kLaneWindowBytes;
    while (cut < text.size() && !cut_bytes[static_cast<unsigned char>(text[cut])]) ++cut;
    return cut;
}

// A long BPE text: window after window, each cut into lanes (see above).
void cut_in_lanes(const Vocabulary& vocabulary, std::string_view text, int32_t unknown, std::vector<int32_t>& ids) {
    constexpr std::size_t kLanes = PrefixIndex::kLanes;
    const PrefixIndex& prefix_index = vocabulary.prefix_index();
    thread_local std::vector<int32_t> buffers[kLanes - 1];
    std::vector<int32_t>* outputs[kLanes] = {&ids};
    for (std::size_t k = 1; k < kLanes; ++k) outputs[k] = &buffers[k - 1];
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = window_end(text, start, vocabulary.cut_bytes);
        const std::string_view window = text.substr(start, end - start);
        start = end;
        std::string_view pieces[kLanes];
        if (window.size() < kLaneTextBytes || !split_for_lanes(window, vocabulary.cut_bytes, pieces)) {
            prefix_index.cut(window, unknown, ids);
            continue;
        }
        for (std::size_t k = 1; k < kLanes; ++k) outputs[k]->clear();
        prefix_index.cut_lanes(pieces, unknown, outputs);
        for (std::size_t k = 1; k < kLanes; ++k) ids.insert(ids.end(), outputs[k]->begin(), outputs[k]->end());
    }
}

}  // namespace

void Vocabulary::encode_ids(std::string_view text, std::vector<int32_t>& ids) const {
    if (ids.empty()) ids.reserve(expected_units(text));  // appending to a longer list grows it amortised
    const int32_t unknown = unk_id;
    if (mode == TokenizerMode::BPE) {
        cut_in_lanes(*this, text, unknown, ids);  // ids only: no unit's bytes are looked at
    } else {
        cut_text(*this, text, [&](std::string_view, int32_t id) { ids.push_back(id >= 0 ? id : unknown); });
    }
}

void Vocabulary::encode_ids_of_each(std::span<const std::string_view> texts,
                                    std::span<std::vector<int32_t>* const> ids) const {
    constexpr std::size_t kLanes = PrefixIndex::kLanes;
    std::size_t first = 0;
    if (mode == TokenizerMode::BPE) {
        for (; texts.size() - first >= kLanes; first += kLanes) {
            std::string_view lane_texts[kLanes];
            std::vector<int32_t>* lane_ids[kLanes];
            for (std::size_t k = 0; k < kLanes; ++k) {
                lane_texts[k] = texts[first + k];
                lane_ids[k] = ids[first + k];
                if (lane_ids[k]->empty()) lane_ids[k]->reserve(expected_units(lane_texts[k]));
            }
            prefix_index().cut_lanes(lane_texts, unk_id, lane_ids);
        }
    }
    for (; first < texts.size(); ++first) encode_ids(texts[first], *ids[first]);
}

void Vocabulary::encode_ids_by_line(std::string_view text, int32_t line_feed_id, std::vector<int32_t>& ids) const {
    // A walk per line, not one over the whole text with each line feed's unit
    // found afterwards from the units' lengths: starting a walk costs less
    // than that second pass over the ids.
    if (ids.empty()) ids.reserve(expected_units(text));
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            encode_ids(text.substr(start), ids);
            return;
        }
        encode_ids(text.substr(start, end - start), ids);
        ids.push_back(line_feed_id);
        start = end + 1;
    }
}

void Vocabulary::encode_tokens(std::string_view text, std::vector<std::string>& tokens) const {
    cut_text(*this, text, [&](std::string_view unit, int32_t id) {
        tokens.emplace_back(id >= 0 ? unit : kUnkToken);
    });
}

std::vector<int32_t> TokenizerModel::encode_as_ids(std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<int32_t> ids;
    current_->encode_ids(text, ids);
    return ids;
}

// encode_ids gives an unknown unit unk_id, whose entry is "<unk>" itself, or
// -1 when the vocabulary has none: exactly the units of encode_tokens.
TokenizerModel::TokenUnits TokenizerModel::encode_as_token_units(std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    TokenUnits units{current_, {}};
    current_->encode_ids(text, units.ids);
    return units;
}

std::vector<std::string> TokenizerModel::encode_as_tokens(std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> tokens;
    current_->encode_tokens(text, tokens);
    return tokens;
}

}  // namespace quorvel

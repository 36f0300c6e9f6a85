// Encoding: text to ids or tokens.
//
// Both operations make the same cut of the text; they differ only in what
// they record for each unit. The cut is done under the model's lock, into a
// plain vector that the binding turns into Python objects after the lock is
// released.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "model/fixed_texts.hpp"
#include "model/tokenizer_model.hpp"
#include "model/whitespace.hpp"

namespace quorvel {

namespace {

constexpr auto kWord = static_cast<int32_t>(TokenizerMode::WORD);
constexpr auto kBpe = static_cast<int32_t>(TokenizerMode::BPE);

// Cuts `text` by the rule of `mode` and calls emit(unit, id) for each unit in
// order, with id -1 for a unit the vocabulary does not hold. WORD: each
// whitespace-separated word, looked up whole. BPE: greedy longest matches
// over the bytes, with one unmatched byte as the unit where no entry begins.
// Any other mode: no units.
template <typename Emit>
void cut_text(int32_t mode, const TokenIndex& token_index, const PrefixIndex& prefix_index,
              std::string_view text, Emit&& emit) {
    if (mode == kWord) {
        // Words are looked up in batches: the probes of a whole batch are
        // computed, and their slots requested from memory, before the first
        // is resolved, so the cache misses of a batch overlap instead of
        // queueing one behind the other.
        constexpr std::size_t kBatch = 16;
        std::array<std::string_view, kBatch> words;
        std::array<TokenIndex::Probe, kBatch> probes;
        std::size_t count = 0;
        const char* const text_end = text.data() + text.size();
        const auto resolve = [&] {
            for (std::size_t i = 0; i < count; ++i) emit(words[i], token_index.find(words[i], probes[i]));
            count = 0;
        };
        for_each_word(text, [&](std::string_view word) {
            words[count] = word;
            probes[count] = token_index.probe(word, text_end);
            if (++count == kBatch) resolve();
        });
        resolve();
    } else if (mode == kBpe) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::string_view rest = text.substr(pos);
            const PrefixIndex::Match match = prefix_index.longest_prefix(rest);
            const std::size_t length = match.length > 0 ? match.length : 1;
            emit(rest.substr(0, length), match.id);
            pos += length;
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

}  // namespace

std::vector<int32_t> TokenizerModel::encode_as_ids(std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<int32_t> ids;
    if (mode == kWord || mode == kBpe) ids.reserve(expected_units(text));
    const int32_t unknown = unk_id;
    cut_text(mode, token_index, prefix_index, text,
             [&](std::string_view, int32_t id) { ids.push_back(id >= 0 ? id : unknown); });
    return ids;
}

std::vector<std::string> TokenizerModel::encode_as_tokens(std::string_view text) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<std::string> tokens;
    cut_text(mode, token_index, prefix_index, text, [&](std::string_view unit, int32_t id) {
        tokens.emplace_back(id >= 0 ? unit : kUnkToken);
    });
    return tokens;
}

}  // namespace quorvel

// Encoding: text to ids or tokens.
//
// Both operations make the same cut of the text; they differ only in what
// they record for each unit. The model's operations cut under its lock, into
// a plain vector that the binding turns into Python objects after the lock is
// released.
#include <array>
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
// matches over the bytes, with one unmatched byte as the unit where no entry begins.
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
        const PrefixIndex& prefix_index = vocabulary.prefix_index;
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

void Vocabulary::encode_ids(std::string_view text, std::vector<int32_t>& ids) const {
    if (ids.empty()) ids.reserve(expected_units(text));  // appending to a longer list grows it amortised
    const int32_t unknown = unk_id;
    cut_text(*this, text, [&](std::string_view, int32_t id) { ids.push_back(id >= 0 ? id : unknown); });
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

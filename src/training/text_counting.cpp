// Counting the units of a text in memory (words, pieces or lines), in
// batches the word table can fetch ahead.
#include "training/text_counting.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "common/bytes.hpp"
#include "common/whitespace.hpp"
#include "training/pretokenize.hpp"

namespace quorvel::training {

namespace {

// Words handed to the word table at once.
constexpr std::size_t kWordBatch = 64;

// The word of `length` (1 to 16) bytes at `word`, zero padded; bytes are read
// only up to `text_end`.
ShortWord short_word_at(const char* word, std::size_t length, const char* text_end) {
    const uint64_t low = load_padded(word, length, text_end);
    const uint64_t high = length > 8 ? load_padded(word + 8, length - 8, text_end) : 0;
    return ShortWord{low, high, static_cast<uint32_t>(length)};
}

// Counts every unit `for_each_unit(text, visit)` visits into `units`, handed
// over in batches: short units packed in place, long ones as views.
template <typename ForEachUnit>
void count_units(std::string_view text, WordCounts& units, ForEachUnit&& for_each_unit) {
    ShortWord batch[kWordBatch];
    std::string_view long_batch[kWordBatch];
    std::size_t short_count = 0;
    std::size_t long_count = 0;
    const char* const text_end = text.data() + text.size();
    for_each_unit(text, [&](std::string_view unit) {
        if (unit.size() <= ShortWord::kMaxLength) {
            batch[short_count++] = short_word_at(unit.data(), unit.size(), text_end);
            if (short_count == kWordBatch) {
                units.add(std::span<const ShortWord>(batch, short_count));
                short_count = 0;
            }
        } else {
            long_batch[long_count++] = unit;
            if (long_count == kWordBatch) {
                units.add(std::span<const std::string_view>(long_batch, long_count));
                long_count = 0;
            }
        }
    });
    units.add(std::span<const ShortWord>(batch, short_count));
    units.add(std::span<const std::string_view>(long_batch, long_count));
}

}  // namespace

void count_words(std::string_view text, WordCounts& words) {
    count_units(text, words, [](std::string_view block, auto&& visit) { for_each_word(block, visit); });
}

void count_leading_space_pieces(std::string_view text, WordCounts& pieces) {
    count_units(text, pieces,
                [](std::string_view block, auto&& visit) { for_each_leading_space_piece(block, visit); });
}

void count_nonempty_lines(std::string_view text, WordCounts& lines) {
    count_units(text, lines, [](std::string_view block, auto&& visit) { for_each_nonempty_line(block, visit); });
}

uint64_t count_line_feeds(std::string_view text) {
    // Sixteen bytes at a time in vector registers (SSE2 or NEON, which every
    // target has): each byte lane counts its own line feeds, a comparison
    // giving -1 where a byte is 0x0A, and the lanes are added up before any
    // could pass 255. A scalar loop, or a population count the baseline
    // instruction set lacks, costs several times more.
    using Bytes16 = uint8_t __attribute__((vector_size(16)));
    constexpr Bytes16 kLineFeeds = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                                    '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
    constexpr std::size_t kMaxRounds = 255;  // a lane's count must fit in its byte
    uint64_t count = 0;
    std::size_t at = 0;
    while (text.size() - at >= 16) {
        Bytes16 lanes = {};
        const std::size_t rounds = std::min((text.size() - at) / 16, kMaxRounds);
        for (std::size_t round = 0; round < rounds; ++round, at += 16) {
            Bytes16 chunk;
            std::memcpy(&chunk, text.data() + at, sizeof chunk);
            lanes -= reinterpret_cast<Bytes16>(chunk == kLineFeeds);
        }
        for (int lane = 0; lane < 16; ++lane) count += lanes[lane];
    }
    for (; at < text.size(); ++at) count += text[at] == '\n';
    return count;
}

void merge_counts(WordCounts& total, WordCounts&& part) {
    part.for_each([&](std::string_view word, uint64_t count) { total.add(word, count); });
    part.clear();
}

}  // namespace quorvel::training

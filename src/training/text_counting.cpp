// Counting the words of a text in memory, in batches the word table can
// fetch ahead.
#include "training/text_counting.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "common/bytes.hpp"
#include "common/whitespace.hpp"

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

}  // namespace

void count_words(std::string_view text, WordCounts& words) {
    ShortWord batch[kWordBatch];
    std::string_view long_batch[kWordBatch];
    std::size_t short_count = 0;
    std::size_t long_count = 0;
    const char* const text_end = text.data() + text.size();
    for_each_word(text, [&](std::string_view word) {
        if (word.size() <= ShortWord::kMaxLength) {
            batch[short_count++] = short_word_at(word.data(), word.size(), text_end);
            if (short_count == kWordBatch) {
                words.add(std::span<const ShortWord>(batch, short_count));
                short_count = 0;
            }
        } else {
            long_batch[long_count++] = word;
            if (long_count == kWordBatch) {
                words.add(std::span<const std::string_view>(long_batch, long_count));
                long_count = 0;
            }
        }
    });
    words.add(std::span<const ShortWord>(batch, short_count));
    words.add(std::span<const std::string_view>(long_batch, long_count));
}

uint64_t count_line_feeds(std::string_view text) {
    // Eight bytes at a time: a 1 in each byte that equals 0x0A, summed by
    // one multiplication into the top byte (a population count instruction
    // is not in the baseline instruction set the builds target).
    using whitespace_detail::kEach;
    using whitespace_detail::zero_bytes;
    uint64_t count = 0;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        const uint64_t ones = zero_bytes(load64(text.data() + at) ^ (0x0A * kEach)) >> 7;
        count += (ones * kEach) >> 56;
    }
    for (; at < text.size(); ++at) count += text[at] == '\n';
    return count;
}

void merge_counts(WordCounts& total, WordCounts&& part) {
    part.for_each([&](std::string_view word, uint64_t count) { total.add(word, count); });
    part.clear();
}

}  // namespace quorvel::training

// Counting corpora: blocks counted into per-thread tables, merged at the end.
#include "training/corpus_reader.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/block_pipeline.hpp"
#include "common/threads.hpp"
#include "training/text_counting.hpp"

namespace quorvel::training {

namespace {

// Natural text holds about one new distinct word per 50 bytes, up to a
// point; sizing each table for its share of that spares most regrowth.
constexpr uint64_t kBytesPerNewWord = 48;
constexpr uint64_t kMaxExpectedWords = 1 << 18;

// The tables merged into one: the largest takes in the others, which moves
// the fewest words.
WordCounts merge_tables(std::vector<std::optional<WordCounts>>& tables, const CancelCheck& cancel) {
    const auto size_of = [](const std::optional<WordCounts>& table) { return table ? table->size() : 0; };
    const auto largest = std::max_element(tables.begin(), tables.end(),
                                          [&](const auto& a, const auto& b) { return size_of(a) < size_of(b); });
    WordCounts total = *largest ? std::move(**largest) : WordCounts();
    for (auto& table : tables) {
        cancel();
        if (table && &table != &*largest) merge_counts(total, std::move(*table));
    }
    return total;
}

}  // namespace

const CountingUnit& counting_unit(Pretokenize rule) {
    static const CountingUnit words{BlockEnds::separators(), count_words};
    static const CountingUnit pieces{BlockEnds::line_feeds(), count_leading_space_pieces};
    static const CountingUnit lines{BlockEnds::line_feeds(), count_nonempty_lines};
    switch (rule) {
        case Pretokenize::kLeadingSpace: return pieces;
        case Pretokenize::kSuperwords: return lines;
        case Pretokenize::kWhitespace: break;
    }
    return words;
}

CorpusCounts count_corpora(InputBlocks& input, const CountOptions& options) {
    const unsigned threads = options.threads == 0 ? available_threads() : options.threads;
    const uint64_t total = input.total_bytes();
    const std::size_t expected = std::min(total / kBytesPerNewWord / threads, kMaxExpectedWords);
    // Each thread makes its own table on its first block, so that clearing
    // the tables' memory is spread over the threads too.
    std::vector<std::optional<WordCounts>> tables(threads);
    std::vector<uint64_t> line_feeds(threads, 0);
    const auto count_block = [&](std::string_view block, unsigned thread) {
        if (!tables[thread]) tables[thread].emplace(expected);
        // Every input ends with a line feed (one is added where it lacks
        // one), so the line feeds of the blocks are the lines.
        line_feeds[thread] += count_line_feeds(block);
        options.unit->count(block, *tables[thread]);
    };
    uint64_t counted = 0;
    const auto report = [&](uint64_t input_bytes) {
        counted += input_bytes;
        if (options.progress) options.progress(counted, total);
    };

    if (threads == 1) {
        InputBlock block;
        while (input.next(block)) {
            count_block(block.load(), 0);
            report(block.input_bytes());
        }
    } else {
        BlockJobs jobs;
        jobs.work = [&](std::string_view block, std::string&, unsigned worker) { count_block(block, worker); };
        jobs.write = [&](std::string_view, uint64_t input_bytes) { report(input_bytes); };
        run_blocks(input, threads, jobs, options.cancel);
    }

    CorpusCounts result{merge_tables(tables, options.cancel), 0};
    for (uint64_t count : line_feeds) result.lines += count;
    return result;
}

CorpusCounts count_corpora(const std::vector<std::string>& paths, const CountOptions& options) {
    InputBlocks input(paths, options.block_size, options.unit->block_ends, options.cancel);
    return count_corpora(input, options);
}

CorpusCounts count_text_blocks(const std::function<bool(std::string& block)>& next_block,
                               const CountOptions& options) {
    const unsigned threads = options.threads == 0 ? available_threads() : options.threads;
    // Block k of a round is counted into table k, so no two threads share one.
    std::vector<std::optional<WordCounts>> tables(threads);
    std::vector<std::string> blocks(threads);
    std::vector<uint64_t> line_feeds(threads, 0);
    uint64_t counted = 0;
    for (bool more = true; more;) {
        std::size_t taken = 0;
        while (taken < threads) {
            options.cancel();
            blocks[taken].clear();
            more = next_block(blocks[taken]);
            if (!more) break;
            counted += blocks[taken].size();
            ++taken;
        }
        run_tasks(taken, threads, [&](std::size_t k) {
            if (!tables[k]) tables[k].emplace(std::min<uint64_t>(blocks[k].size() / kBytesPerNewWord, kMaxExpectedWords));
            line_feeds[k] += count_line_feeds(blocks[k]);
            options.unit->count(blocks[k], *tables[k]);
        }, options.cancel);
        if (options.progress) options.progress(counted, 0);
    }
    CorpusCounts result{merge_tables(tables, options.cancel), 0};
    for (uint64_t count : line_feeds) result.lines += count;
    return result;
}

CorpusCounts count_corpus(const std::string& path, const CancelCheck& cancel) {
    CountOptions options;
    options.cancel = cancel;
    return count_corpora({path}, options);
}

}  // namespace quorvel::training

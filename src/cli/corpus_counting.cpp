// Counting corpora on threads: each worker counts whole-line blocks into a
// table of its own; the tables are merged once every block is counted.
// Blocks never cut a line, so never a word, and the merged counts are the
// counts of the whole, whichever thread took which block.
#include <algorithm>
#include <optional>
#include <vector>

#include "cli/commands.hpp"
#include "cli/input.hpp"
#include "cli/interrupt.hpp"
#include "cli/parallel_blocks.hpp"
#include "training/text_counting.hpp"

namespace quorvel::cli {

namespace {

// Natural text holds about one new distinct word per 50 bytes, up to a
// point; sizing each table for its share of that spares most regrowth.
constexpr uint64_t kBytesPerNewWord = 48;
constexpr uint64_t kMaxExpectedWords = 1 << 18;

}  // namespace

CorpusCount count_corpora(const std::vector<std::string>& paths, unsigned threads, std::size_t block_size,
                          Progress& progress) {
    const uint64_t total_bytes = check_inputs(paths);
    const uint64_t expected = std::min(total_bytes / kBytesPerNewWord / threads, kMaxExpectedWords);
    // Each worker makes its own table on its first block, so that clearing
    // the tables' memory is spread over the threads too.
    std::vector<std::optional<training::WordCounts>> tables(threads);
    std::vector<uint64_t> line_feeds(threads, 0);

    InputBlocks input(paths, block_size);
    progress.start_bytes("counting", total_bytes);
    uint64_t counted_bytes = 0;
    BlockJobs jobs;
    jobs.work = [&](std::string_view block, std::string&, unsigned worker) {
        // Every block ends with a line feed, so its line feeds are its lines.
        if (!tables[worker]) tables[worker].emplace(expected);
        line_feeds[worker] += training::count_line_feeds(block);
        training::count_words(block, *tables[worker]);
    };
    jobs.write = [&](std::string_view, uint64_t input_bytes) { progress.update(counted_bytes += input_bytes); };
    run_blocks(input, threads, jobs);

    // The largest table takes in the others: the fewest words to move.
    progress.start_phase("merging counts");
    CorpusCount result;
    const auto size_of = [](const std::optional<training::WordCounts>& table) { return table ? table->size() : 0; };
    const auto largest = std::max_element(tables.begin(), tables.end(),
                                          [&](const auto& a, const auto& b) { return size_of(a) < size_of(b); });
    if (*largest) result.words = std::move(**largest);
    for (auto& table : tables) {
        check_interrupted();
        if (table && &table != &*largest) training::merge_counts(result.words, std::move(*table));
    }
    for (uint64_t count : line_feeds) result.lines += count;
    return result;
}

}  // namespace quorvel::cli

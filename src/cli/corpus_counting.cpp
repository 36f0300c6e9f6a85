// Counting corpora on threads: each worker counts whole-line blocks into a
// table of its own; the tables are merged once every block is counted.
// Blocks never cut a line, so never a word, and the merged counts are the
// counts of the whole, whichever thread took which block.
#include <algorithm>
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
    std::vector<training::WordCounts> tables;
    tables.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) tables.emplace_back(expected);
    std::vector<uint64_t> line_feeds(threads, 0);

    BlockReader reader(paths, block_size);
    progress.start_bytes("counting", total_bytes);
    BlockJobs jobs;
    jobs.read = [&](std::string& block) {
        const bool got = reader.next(block);
        progress.update(reader.bytes_read());
        return got;
    };
    jobs.work = [&](std::string_view block, std::string&, unsigned worker) {
        // Every block ends with a line feed, so its line feeds are its lines.
        line_feeds[worker] += training::count_line_feeds(block);
        training::count_words(block, tables[worker]);
    };
    jobs.write = [](std::string_view) {};
    run_blocks(threads, jobs);

    // The largest table takes in the others: the fewest words to move.
    progress.start_phase("merging counts");
    const auto largest = std::max_element(tables.begin(), tables.end(),
                                          [](const auto& a, const auto& b) { return a.size() < b.size(); });
    CorpusCount result{std::move(*largest), 0};
    for (auto& table : tables) {
        check_interrupted();
        if (&table != &*largest) training::merge_counts(result.words, std::move(table));
    }
    for (uint64_t count : line_feeds) result.lines += count;
    return result;
}

}  // namespace quorvel::cli

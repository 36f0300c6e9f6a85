// Superwords: BPE whose last merges may join the pieces of a line, followed by
// a pruning of what greedy matching hardly uses.
//
// Measured on the benchmark corpora (held-out lines, 8000 and 32000 entries):
// - When merges may start crossing pieces matters little: letting them from
//   15% to 80% of the merges changed the held-out tokens by under 1%, earlier
//   slightly better; a fifth of the merges stay inside pieces.
// - Encoding is greedy longest match, which a vocabulary of superwords leads
//   astray more than a plain one (an entry " is a" takes the start of " is
//   about"): greedy took 2.5% more tokens than the best cover with the same
//   entries, against 0.7% for leading_space. Learning a quarter more merges
//   than wanted and dropping the learned entries that greedy matching of the
//   corpus uses least recovers most of it (1.5 to 2% fewer held-out tokens);
//   more spare merges gained nothing further.
// - Superwords made only of whole pieces, or ending in whole pieces, gave
//   more tokens, not fewer; forbidding only a superword that ends in the lone
//   space of the next word (bpe_merges.cpp) gave 0.7% fewer.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/threads.hpp"
#include "model/prefix_index.hpp"
#include "training/training.hpp"

namespace quorvel::training {

namespace {

// The parts the lines are cut into for encoding them on several threads: many,
// so that the calling thread checks for cancellation often between them.
constexpr std::size_t kEncodingParts = 64;

// How often greedy longest-match encoding of `lines` (each as often as it
// occurs) uses each entry of `index`; saturating, since only the order counts.
// The parts of the table are encoded on `threads` threads, each into its own
// tally; a saturating sum comes out the same in any order.
std::vector<uint64_t> entry_uses(const LineParts& lines, const TokenIndex& index, std::size_t entries,
                                 unsigned threads, const CancelCheck& cancel) {
    const PrefixIndex matcher(index);
    std::vector<uint64_t> uses(entries, 0);
    std::mutex uses_mutex;
    run_tasks(
        kEncodingParts, threads,
        [&](std::size_t part) {
            std::vector<uint64_t> part_uses(entries, 0);
            std::vector<int32_t> ids;
            lines(part, kEncodingParts, [&](std::string_view line, uint64_t count) {
                ids.clear();
                matcher.cut(line, PrefixIndex::kUnknown, ids);
                for (const int32_t id : ids) {
                    if (id < 0) continue;
                    uint64_t& used = part_uses[static_cast<std::size_t>(id)];
                    if (__builtin_add_overflow(used, count, &used)) used = UINT64_MAX;
                }
            });
            const std::lock_guard<std::mutex> lock(uses_mutex);
            for (std::size_t id = 0; id < entries; ++id) {
                if (__builtin_add_overflow(uses[id], part_uses[id], &uses[id])) uses[id] = UINT64_MAX;
            }
        },
        cancel);
    return uses;
}

}  // namespace

void learn_superwords(WordCounts&& lines, uint64_t vocab_size, std::vector<std::string>& tokens, TokenIndex& index,
                      const CancelCheck& cancel, const MergeProgress& progress, unsigned threads) {
    if (threads == 0) threads = available_threads();
    std::size_t base = 0;    // the entries before the merges: what was there already, and every byte
    uint64_t wanted = 0;     // the merges vocab_size leaves room for
    const auto plan = [&](std::size_t entries) {
        base = entries;
        wanted = vocab_size > base ? vocab_size - base : 0;
        // A fifth of the merges stay inside the pieces; a quarter more are
        // learned than wanted, for the pruning to choose from.
        const uint64_t inside = wanted / 5;
        const uint64_t spare = wanted / 4;
        return MergePlan{vocab_size > UINT64_MAX - spare ? UINT64_MAX : vocab_size + spare, base + inside};
    };
    // How greedy matching uses the entries, once all are learned and only when some are to go.
    std::vector<uint64_t> uses;
    learn_merges_across_pieces(std::move(lines), plan, tokens, index, cancel, progress,
                               [&](const LineParts& learned_from) {
                                   if (tokens.size() - base <= wanted) return;
                                   uses = entry_uses(learned_from, index, tokens.size(), threads, cancel);
                               },
                               threads);
    lines.clear();
    const std::size_t learned = tokens.size() - base;
    if (learned <= wanted) return;

    // The least used learned entries give way (a line of one byte uses no
    // learned entry); among equals, the later learned.
    std::vector<std::size_t> order(learned);
    for (std::size_t i = 0; i < learned; ++i) order[i] = base + i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (uses[a] != uses[b]) return uses[a] < uses[b];
        return a > b;
    });
    std::vector<bool> dropped(tokens.size(), false);
    for (std::size_t i = 0; i < learned - wanted; ++i) dropped[order[i]] = true;
    cancel();

    std::vector<std::string> kept;
    kept.reserve(tokens.size());
    TokenIndex kept_index;
    for (std::size_t id = 0; id < tokens.size(); ++id) {
        if (!dropped[id]) add_token(kept, kept_index, tokens[id]);
    }
    tokens = std::move(kept);
    index = std::move(kept_index);
}

}  // namespace quorvel::training

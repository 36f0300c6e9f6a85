// OccurrenceLists: for every pair of symbols, the positions where it occurs.
//
// All lists share one arena of words, so that millions of small lists
// cost no allocation each. A list is a chain of segments, each written whole
// and once: the pair's positions when the pairs were first counted, or the
// positions one merge step gave it. A segment is its length followed by its
// positions, or, when the list goes on, kChained, its length and the offset of
// the next segment, followed by its positions: most lists are one segment
// long, and most of those hold one or two positions, so the header is kept
// to one word for them. A word is as wide as a position (`Position`, 32 or 64
// bits, see WordSymbols); the 64-bit offset of a next segment takes two words
// of 32 bits, or one of 64.
//
// Lists are lazy: a position stays on its pair's list after a neighbouring
// merge has taken the pair away there, and whoever reads a list checks each
// position against the words. Lists of pairs that are gone are simply
// dropped. compact() copies the lists into a fresh arena, leaving out the
// positions that no longer hold their pair in the lists where the learner
// knows many to be stale, so the arena stays within a small multiple of the
// live occurrences whatever the number of steps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bytes.hpp"
#include "common/cancel_check.hpp"
#include "common/page_advice.hpp"
#include "common/threads.hpp"

namespace quorvel::training {

template <typename Position>
class OccurrenceLists {
public:
    static constexpr uint64_t kNoList = ~uint64_t{0};

    // Adds a segment of `length` positions (fewer than kChained, as there are
    // positions) in front of the list whose head is `next` (kNoList for a new
    // list) and returns the new head. The caller writes every position,
    // through positions(head).
    uint64_t add_segment(uint64_t next, std::size_t length) {
        const uint64_t head = arena_.size();
        if (next == kNoList) {
            arena_.resize(head + 1 + length);
            arena_[head] = static_cast<Position>(length);
        } else {
            arena_.resize(head + kChainedHeader + length);
            arena_[head] = kChained;
            arena_[head + 1] = static_cast<Position>(length);
            arena_[head + 2] = static_cast<Position>(next);
            if constexpr (kChainedHeader == 4) arena_[head + 3] = static_cast<Position>(next >> 32);
        }
        return head;
    }

    // A segment's positions; the pointer lasts until a segment is added.
    Position* positions(uint64_t segment) { return arena_.data() + segment + header(segment); }
    const Position* positions(uint64_t segment) const { return arena_.data() + segment + header(segment); }
    std::size_t length(uint64_t segment) const {
        return arena_[segment] == kChained ? arena_[segment + 1] : arena_[segment];
    }
    uint64_t next(uint64_t segment) const {
        if (arena_[segment] != kChained) return kNoList;
        uint64_t next = arena_[segment + 2];
        if constexpr (kChainedHeader == 4) next |= uint64_t{arena_[segment + 3]} << 32;
        return next;
    }

    // Words in use, dropped lists and stale positions included.
    std::size_t used() const { return arena_.size(); }

    // Makes room for `words` words in all, so that the lists laid out first
    // take exactly their room (a grown arena briefly holds two copies).
    void reserve(std::size_t words) { arena_.reserve(words); }

    // Rebuilds the arena from the lists of `pairs` (each with a `list` head
    // member, kNoList for a dropped one); each list becomes one segment, in
    // the order of the pairs. `stale[p]` says how many positions of pair p's
    // list no longer hold it: a list with at least a quarter of its positions
    // stale keeps only the positions where `check.holder(pair)(position)` is
    // true (and its stale count drops to 0), any other list is copied as it
    // is, so that the checks (a read of the words each, scattered) are spent
    // where garbage is. A list's positions mostly rise, and
    // `check.prefetch(position)` asks for the words a few positions ahead,
    // which turns the checks into a sweep.
    //
    // The pairs are cut into runs of about the same number of words, each
    // compacted on its own (on `threads` threads, `cancel` polled between
    // runs) into room as large as its lists: the arena it makes is the same
    // whatever the threads. The runs are then moved together.
    template <typename Pairs, typename Check>
    void compact(Pairs& pairs, std::vector<Position>& stale, const Check& check, unsigned threads,
                 const CancelCheck& cancel) {
        // Words the lists take (each its header and every position), summed
        // before every kPairsPerStep-th pair: runs start at such pairs.
        const std::size_t steps = (pairs.size() + kPairsPerStep - 1) / kPairsPerStep;
        std::vector<uint64_t> room_before(steps + 1, 0);
        uint64_t total = 0;
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            if (p % kPairsPerStep == 0) room_before[p / kPairsPerStep] = total;
            uint64_t words = 0;
            for (uint64_t segment = pairs[p].list; segment != kNoList; segment = next(segment)) {
                words += length(segment);
            }
            total += words == 0 ? 0 : 1 + words;
        }
        room_before[steps] = total;
        const std::size_t runs = std::max<std::size_t>(4 * std::size_t{threads}, total / kWordsPerRun + 1);
        std::vector<std::size_t> first_pair(runs + 1);  // run r: pairs first_pair[r] to first_pair[r + 1]
        std::vector<uint64_t> room_start(runs + 1);     // and the room from room_start[r] on
        for (std::size_t r = 0; r <= runs; ++r) {
            const auto step = static_cast<std::size_t>(
                std::lower_bound(room_before.begin(), room_before.end(), total * r / runs) - room_before.begin());
            first_pair[r] = r == runs ? pairs.size() : std::min(step * kPairsPerStep, pairs.size());
            room_start[r] = r == runs ? total : room_before[step];
        }
        // Room for the whole old arena, as the lists that steps add next
        // grow into it, and only the words written take memory.
        Arena fresh;
        fresh.resize(arena_.size());
        std::vector<uint64_t> kept(runs, 0);  // words each run wrote
        run_tasks(
            runs, threads,
            [&](std::size_t r) {
                kept[r] = compact_pairs(pairs, first_pair[r], first_pair[r + 1], stale, check, fresh.data(),
                                        room_start[r]);
            },
            cancel);
        Arena().swap(arena_);  // read no more: freed before the runs move
        // Each run moved down behind the one before; the pages it leaves
        // behind are handed back at once, so that the arena takes no more
        // memory than one compacted in a single pass would.
        uint64_t end = 0;
        for (std::size_t r = 0; r < runs; ++r) {
            const uint64_t from = room_start[r];
            if (from != end) {
                Position* const data = fresh.data();
                std::memmove(data + end, data + from, kept[r] * sizeof(Position));
                release_unused_pages(data + std::max(end + kept[r], from), data + from + kept[r]);
                for (std::size_t p = first_pair[r]; p < first_pair[r + 1]; ++p) {
                    if (pairs[p].list != kNoList) pairs[p].list -= from - end;
                }
            }
            end += kept[r];
        }
        fresh.resize(end);
        arena_.swap(fresh);
    }

private:
    static constexpr Position kChained = ~Position{0};  // first word of a segment with a next one
    // Words of a chained segment's header: kChained, length, next (in 64 bits).
    static constexpr std::size_t kChainedHeader = 2 + sizeof(uint64_t) / sizeof(Position);

    std::size_t header(uint64_t segment) const { return arena_[segment] == kChained ? kChainedHeader : 1; }

    // Pairs between two places where a run of compaction may start.
    static constexpr std::size_t kPairsPerStep = 1024;
    // Words of lists one run of compaction takes on (a few milliseconds' work).
    static constexpr uint64_t kWordsPerRun = uint64_t{1} << 22;

    // Compacts the lists of pairs `first` to `last` (see compact) to
    // base[at] onwards; each list's head becomes its offset from base.
    // Returns the words written.
    template <typename Pairs, typename Check>
    uint64_t compact_pairs(Pairs& pairs, std::size_t first, std::size_t last, std::vector<Position>& stale,
                           const Check& check, Position* base, uint64_t at) const {
        constexpr std::size_t kAhead = 16;
        Position* out = base + at;
        for (std::size_t p = first; p < last; ++p) {
            auto& pair = pairs[p];
            if (pair.list == kNoList) continue;
            uint64_t total = 0;
            for (uint64_t segment = pair.list; segment != kNoList; segment = next(segment)) total += length(segment);
            const bool sift = uint64_t{stale[p]} * 4 >= total;
            const auto holds = check.holder(pair);
            Position* const head = out++;
            for (uint64_t segment = pair.list; segment != kNoList; segment = next(segment)) {
                const Position* from = positions(segment);
                const std::size_t n = length(segment);
                if (!sift) {
                    std::memcpy(out, from, n * sizeof(Position));
                    out += n;
                    continue;
                }
                for (std::size_t i = 0; i < n; ++i) {
                    if (i + kAhead < n) check.prefetch(from[i + kAhead]);
                    // Written either way, kept by moving on: no branch to mispredict.
                    *out = from[i];
                    out += holds(from[i]) ? 1 : 0;
                }
            }
            if (sift) stale[p] = 0;
            const auto kept = static_cast<std::size_t>(out - head - 1);
            if (kept == 0) {
                out = head;
                pair.list = kNoList;
                continue;
            }
            *head = static_cast<Position>(kept);
            pair.list = static_cast<uint64_t>(head - base);
        }
        return static_cast<uint64_t>(out - (base + at));
    }

    using Arena = std::vector<Position, UninitialisedAllocator<Position>>;  // every word is written before use
    Arena arena_;  // every segment, back to back
};

}  // namespace quorvel::training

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

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bytes.hpp"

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
    // member, kNoList for a dropped one); each list becomes one segment.
    // `stale[p]` says how many positions of pair p's list no longer hold it:
    // a list with at least a quarter of its positions stale keeps only the
    // positions where `check.holder(pair)(position)` is true (and its stale
    // count drops to 0), any other list is copied as it is, so that the
    // checks (a read of the words each, scattered) are spent where garbage
    // is. A list's positions mostly rise, and `check.prefetch(position)` asks
    // for the words a few positions ahead, which turns the checks into a
    // sweep. `done(n)` hears of every n positions handled (to poll for
    // cancellation).
    template <typename Pairs, typename Check, typename Done>
    void compact(Pairs& pairs, std::vector<Position>& stale, const Check& check, Done&& done) {
        constexpr std::size_t kAhead = 16;
        Arena fresh;
        fresh.resize(arena_.size());  // no more is ever needed, and only the words written take memory
        Position* const base = fresh.data();
        Position* out = base;
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            auto& pair = pairs[p];
            if (pair.list == kNoList) continue;
            uint64_t total = 0;
            for (uint64_t segment = pair.list; segment != kNoList; segment = next(segment)) total += length(segment);
            const bool sift = uint64_t{stale[p]} * 4 >= total;
            const auto holds = check.holder(pair);
            Position* const head = out++;
            for (uint64_t segment = pair.list; segment != kNoList; segment = next(segment)) {
                const Position* at = positions(segment);
                const std::size_t n = length(segment);
                if (!sift) {
                    std::memcpy(out, at, n * sizeof(Position));
                    out += n;
                    done((n >> 4) + 1);
                    continue;
                }
                for (std::size_t i = 0; i < n; ++i) {
                    if (i + kAhead < n) check.prefetch(at[i + kAhead]);
                    // Written either way, kept by moving on: no branch to mispredict.
                    *out = at[i];
                    out += holds(at[i]) ? 1 : 0;
                    if ((i & 0xffff) == 0xffff) done(0x10000);
                }
                done((n & 0xffff) + 1);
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
        fresh.resize(static_cast<std::size_t>(out - base));
        arena_.swap(fresh);
    }

private:
    static constexpr Position kChained = ~Position{0};  // first word of a segment with a next one
    // Words of a chained segment's header: kChained, length, next (in 64 bits).
    static constexpr std::size_t kChainedHeader = 2 + sizeof(uint64_t) / sizeof(Position);

    std::size_t header(uint64_t segment) const { return arena_[segment] == kChained ? kChainedHeader : 1; }

    using Arena = std::vector<Position, UninitialisedAllocator<Position>>;  // every word is written before use
    Arena arena_;  // every segment, back to back
};

}  // namespace quorvel::training

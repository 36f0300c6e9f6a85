// MergeLearner: counting the pairs of lines laid out from their pieces' symbols.
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "training/merge_learner.hpp"

namespace quorvel::training {

// Symbols are what a learner of pieces made of them, so the pairs are found
// symbol by symbol. Looking each occurrence up in a hash table of pairs costs
// a cache miss each (the lines hold many distinct pairs, each a few times);
// sorting the occurrences by pair instead reads and writes memory in order:
// a first walk counts the occurrences by left symbol, a second files each
// under its left symbol as its right symbol, its run and its position, and
// each left symbol's occurrences are then sorted by their right symbols. Each
// pair, met once, gets its record, its count and a segment of exactly its
// positions, ascending.
template <typename Position>
void MergeLearner<Position>::count_all_pairs() {
    const auto& slots = words_.slots_;
    // Calls visit(left, right, at, run) for each counted occurrence, in slot order.
    auto for_each_occurrence = [&](auto&& visit) {
        uint32_t run = 0;
        words_.for_each_run([&](Position begin, Position end, uint64_t) {
            for (Position at = begin; at < end;) {
                const uint32_t left = slots[at];
                if (left == Words::kBoundary) {
                    ++at;
                    continue;
                }
                const uint32_t left_length = symbols_.length(left);
                const Position next = at + left_length;
                const uint32_t right = slots[next];
                if (right != Words::kBoundary && allowed(at, left_length, right)) visit(left, right, at, run);
                check_cancel(left_length);
                at = next;
            }
            ++run;
        });
    };
    // An occurrence as one number: its right symbol (16 bits), its run (16
    // bits, when the runs are few enough to say so) and its position, so that
    // sorting the numbers sorts by right symbol, then position. With 64-bit
    // positions the number takes 128 bits.
    static_assert(SymbolTable::kLimit <= 0x10000, "a symbol takes 16 bits of an occurrence's number");
    using Item = std::conditional_t<sizeof(Position) == 4, uint64_t, unsigned __int128>;
    constexpr int kRunShift = 8 * sizeof(Position);
    constexpr int kRightShift = kRunShift + 16;
    const bool runs_fit = words_.run_start_.size() <= 0x10000;
    const auto item = [&](uint32_t right, Position at, uint32_t run) {
        return Item{right} << kRightShift | Item{runs_fit ? run : 0} << kRunShift | at;
    };
    const auto right_of_item = [](Item it) { return static_cast<uint32_t>(it >> kRightShift); };
    std::size_t run_hint = 0;  // where count_at looked last
    const auto count_of = [&](Item it) {
        if (runs_fit) return words_.run_count_[static_cast<std::size_t>(it >> kRunShift) & 0xffff];
        return words_.count_at(static_cast<Position>(it), run_hint);
    };

    std::vector<std::size_t> first(SymbolTable::kLimit + 1, 0);  // by left symbol: its first occurrence's place
    for_each_occurrence([&](uint32_t left, uint32_t, Position, uint32_t) { ++first[left + 1]; });
    for (std::size_t left = 0; left < SymbolTable::kLimit; ++left) first[left + 1] += first[left];
    const std::size_t total = first[SymbolTable::kLimit];
    std::vector<Item, UninitialisedAllocator<Item>> items(total);  // the occurrences, by left symbol
    {
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for_each_occurrence([&](uint32_t left, uint32_t right, Position at, uint32_t run) {
            items[next[left]++] = item(right, at, run);
        });
    }

    // A left symbol's occurrences, in position order, sorted by right symbol:
    // small groups by a plain sort, larger ones by two stable passes over the
    // right symbol's bytes, which keep the position order within each.
    constexpr std::size_t kSortedPlainly = 256;
    std::vector<Item, UninitialisedAllocator<Item>> scratch;
    const auto sort_by_right = [&](Item* group, std::size_t n) {
        if (n < kSortedPlainly) {
            std::sort(group, group + n);
            return;
        }
        if (scratch.size() < n) scratch.resize(n);
        Item* from = group;
        Item* to = scratch.data();
        for (const int shift : {kRightShift, kRightShift + 8}) {
            std::size_t place[257] = {};
            for (std::size_t i = 0; i < n; ++i) ++place[((from[i] >> shift) & 0xff) + 1];
            for (std::size_t b = 0; b < 256; ++b) place[b + 1] += place[b];
            for (std::size_t i = 0; i < n; ++i) to[place[(from[i] >> shift) & 0xff]++] = from[i];
            std::swap(from, to);
        }
        // Two passes leave the sorted occurrences back in `group`.
    };

    for (uint32_t left = 0; left < SymbolTable::kLimit; ++left) {
        const std::size_t begin = first[left];
        const std::size_t end = first[left + 1];
        if (begin == end) continue;
        sort_by_right(items.data() + begin, end - begin);
        for (std::size_t i = begin; i < end;) {
            const uint32_t right = right_of_item(items[i]);
            std::size_t j = i;
            uint64_t count = 0;
            for (; j < end && right_of_item(items[j]) == right; ++j) {
                if (__builtin_add_overflow(count, count_of(items[j]), &count)) [[unlikely]] {
                    refuse_count(pair_key(left, right));
                }
            }
            const uint32_t key = pair_key(left, right);
            const auto record = static_cast<uint32_t>(pairs_.size());
            pair_index_.insert(key, record);
            const uint64_t list = lists_.add_segment(Lists::kNoList, j - i);
            Position* positions = lists_.positions(list);
            for (std::size_t k = i; k < j; ++k) *positions++ = static_cast<Position>(items[k]);
            pairs_.push_back(PairStats{count, list, key, 0});
            i = j;
        }
        check_cancel(end - begin);
    }
    occurrences_ += total;
    for (uint32_t p = 0; p < pairs_.size(); ++p) queue_.push(p);
}

template void MergeLearner<uint32_t>::count_all_pairs();
template void MergeLearner<uint64_t>::count_all_pairs();

}  // namespace quorvel::training

// Building the double-array trie of PrefixIndex.
#include "model/prefix_index.hpp"

#include "common/byte_order.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel {

namespace {

constexpr std::size_t kAlphabet = 256;

struct Entry {
    uint64_t prefix;  // byte_order_prefix of the bytes: most comparisons in the sort need only this
    std::string_view bytes;
    int32_t id;
};

// A trie node still to be given its children: the entries below it are
// entries[first .. last), which all share the node's `depth` leading bytes.
struct PendingNode {
    int32_t slot;
    std::size_t depth;
    std::size_t first;
    std::size_t last;
};

}  // namespace

// The free slots form a doubly linked list in ascending order. Slots are only
// ever taken, never given back, and new ones are appended at the end, so the
// order holds without sorting; the search for room starts at the lowest free
// slot, which keeps the array dense.
class PrefixIndexBuilder {
public:
    explicit PrefixIndexBuilder(std::vector<PrefixIndex::Slot>& slots) : slots_(slots) {}

    void build(std::vector<Entry>& entries) {
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return byte_order_less(a.bytes, b.bytes);
        });
        grow_to(1 + kAlphabet);
        take(PrefixIndex::kRoot, -1);

        // Breadth first, so sibling subtrees are placed side by side and no
        // recursion depth follows the length of the longest entry.
        std::deque<PendingNode> pending{{PrefixIndex::kRoot, 0, 0, entries.size()}};
        while (!pending.empty()) {
            PendingNode node = pending.front();
            pending.pop_front();
            // Sorted order puts the entry that ends at this node (at most one,
            // since keys are distinct) before all entries that go on.
            if (node.first < node.last && entries[node.first].bytes.size() == node.depth) {
                slots_[node.slot].id = entries[node.first].id;
                ++node.first;
            }
            if (node.first == node.last) continue;

            // The children's labels, in ascending order, each with its run of entries.
            std::array<unsigned char, kAlphabet> labels;
            std::array<std::size_t, kAlphabet + 1> run_begin;
            std::size_t child_count = 0;
            for (std::size_t i = node.first; i < node.last; ++i) {
                const auto byte = static_cast<unsigned char>(entries[i].bytes[node.depth]);
                if (child_count == 0 || labels[child_count - 1] != byte) {
                    labels[child_count] = byte;
                    run_begin[child_count] = i;
                    ++child_count;
                }
            }
            run_begin[child_count] = node.last;

            const int32_t base = find_base(labels.data(), child_count);
            slots_[node.slot].base = base;
            for (std::size_t c = 0; c < child_count; ++c) {
                const int32_t child = base + labels[c];
                take(child, node.slot);
                pending.push_back({child, node.depth + 1, run_begin[c], run_begin[c + 1]});
            }
        }
        // Unused room at the end stays: every walk step may read base + 255.
    }

private:
    // The lowest base at which every child slot is free, among the free slots
    // of the last kSearchWindow slots of the array. Bases are never negative,
    // and the array always reaches 256 slots past every base.
    int32_t find_base(const unsigned char* labels, std::size_t count) {
        close_slots_before(static_cast<int32_t>(slots_.size()) - kSearchWindow);
        for (int32_t free = free_head_; free != -1; free = next_free_[free]) {
            const int32_t base = free - labels[0];
            if (base < 0) continue;
            if (fits(base, labels, count)) return reserve_room(base);
        }
        // No free slot fits: place the children past the end of the array.
        const auto end = static_cast<int32_t>(slots_.size());
        return reserve_room(std::max(end - static_cast<int32_t>(labels[0]), 0));
    }

    bool fits(int32_t base, const unsigned char* labels, std::size_t count) const {
        for (std::size_t c = 0; c < count; ++c) {
            const std::size_t slot = static_cast<std::size_t>(base) + labels[c];
            if (slot < slots_.size() && !is_free(slot)) return false;
        }
        return true;
    }

    int32_t reserve_room(int32_t base) {
        grow_to(static_cast<std::size_t>(base) + kAlphabet);
        return base;
    }

    bool is_free(std::size_t slot) const {
        return prev_free_[slot] != kTaken;
    }

    // Extends the array to `size` slots; the new slots join the free list.
    void grow_to(std::size_t size) {
        if (size <= slots_.size()) return;
        if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::length_error("vocabulary too large for the prefix index");
        }
        const std::size_t old_size = slots_.size();
        slots_.resize(size);
        next_free_.resize(size, -1);
        prev_free_.resize(size, -1);
        for (std::size_t slot = old_size; slot < size; ++slot) {
            const auto s = static_cast<int32_t>(slot);
            prev_free_[slot] = free_tail_;
            if (free_tail_ == -1) {
                free_head_ = s;
            } else {
                next_free_[free_tail_] = s;
            }
            free_tail_ = s;
        }
    }

    // Gives up the free slots below `limit`. Holes far behind the end of the
    // array are the ones no node has fitted into so far; searching them again
    // for every node would make the build quadratic in the number of nodes.
    // They stay unused, as slots whose parent is no node.
    void close_slots_before(int32_t limit) {
        while (free_head_ != -1 && free_head_ < limit) {
            const int32_t slot = free_head_;
            free_head_ = next_free_[slot];
            prev_free_[slot] = kTaken;
            if (free_head_ == -1) {
                free_tail_ = -1;
            } else {
                prev_free_[free_head_] = -1;
            }
        }
    }

    // Takes `slot` off the free list and makes it a child of `parent`.
    void take(int32_t slot, int32_t parent) {
        const int32_t prev = prev_free_[slot];
        const int32_t next = next_free_[slot];
        if (prev == -1) {
            free_head_ = next;
        } else {
            next_free_[prev] = next;
        }
        if (next == -1) {
            free_tail_ = prev;
        } else {
            prev_free_[next] = prev;
        }
        prev_free_[slot] = kTaken;
        slots_[slot].parent = parent;
    }

    static constexpr int32_t kTaken = -2;  // prev_free_ mark of a slot in use or given up
    static constexpr int32_t kSearchWindow = 4096;  // how far behind the end free slots are searched

    std::vector<PrefixIndex::Slot>& slots_;
    std::vector<int32_t> next_free_;  // next free slot in ascending order, -1 at the end
    std::vector<int32_t> prev_free_;  // previous free slot, -1 at the start, kTaken when used
    int32_t free_head_ = -1;
    int32_t free_tail_ = -1;
};

PrefixIndex::PrefixIndex(const TokenIndex& index) {
    std::vector<Entry> entries;
    entries.reserve(index.size());
    index.for_each([&](std::string_view token, int32_t id) {
        if (!token.empty()) entries.push_back({byte_order_prefix(token), token, id});
    });
    std::vector<Slot> slots;
    PrefixIndexBuilder(slots).build(entries);
    slots_ = std::move(slots);
}

}  // namespace quorvel

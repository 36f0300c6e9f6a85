// PrefixIndex: building the double-array trie with its failure links and pops;
// cutting a text with it.
#include "model/prefix_index.hpp"

#include "common/byte_order.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

constexpr std::size_t kAlphabet = 256;

// Slots, and pop cells, are numbered by 32-bit integers.
constexpr const char* kTooLarge = "vocabulary too large for the prefix index";

struct Entry {
    ByteOrderKey key;  // the entry's bytes, as the sort compares them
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
    PrefixIndexBuilder(std::vector<PrefixIndex::Slot>& slots, std::vector<PrefixIndex::Link>& links,
                       std::vector<PrefixIndex::PopCell>& cells)
        : slots_(slots), links_(links), cells_(cells) {}

    void build(std::vector<Entry>& entries) {
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        // Placement reads the entries' bytes once per trie level, each level in
        // sorted order; copied side by side in that order, every level is one
        // pass over memory instead of a load from anywhere per entry.
        std::size_t total = 0;
        for (const Entry& entry : entries) total += entry.key.bytes.size();
        pool_.resize(total);
        std::size_t at = 0;
        for (Entry& entry : entries) {
            std::copy(entry.key.bytes.begin(), entry.key.bytes.end(), pool_.begin() + static_cast<std::ptrdiff_t>(at));
            entry.key.bytes = std::string_view(pool_.data() + at, entry.key.bytes.size());
            at += entry.key.bytes.size();
        }
        // A trie has at most one node per byte of its entries, besides the root
        // and its children, and placement leaves few holes: room for that many
        // slots up front spares the copies of growing the arrays step by step.
        reserve(std::min(total + 2 * kAlphabet + 1, static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
        grow_to(1 + kAlphabet);
        take(PrefixIndex::kRoot, -1);
        place_nodes(entries);
        link_nodes();
        // Unused room at the end stays: every walk step may read base + 255.
    }

private:
    // Places the trie of the entries in the double array, breadth first (so
    // sibling subtrees are placed side by side and no recursion depth follows
    // the length of the longest entry), recording the nodes in that order. The
    // root gets a child for every byte, with or without entries below it.
    void place_nodes(std::vector<Entry>& entries) {
        std::deque<PendingNode> pending{{PrefixIndex::kRoot, 0, 0, entries.size()}};
        while (!pending.empty()) {
            PendingNode node = pending.front();
            pending.pop_front();
            order_.push_back(node.slot);
            // Sorted order puts the entry that ends at this node (at most one,
            // since keys are distinct) before all entries that go on.
            if (node.first < node.last && entries[node.first].key.bytes.size() == node.depth) {
                links_[node.slot].pops = entries[node.first].id;
                ++node.first;
            }
            const bool root = node.slot == PrefixIndex::kRoot;
            if (node.first == node.last && !root) continue;

            // The children's labels, in ascending order, each with its run of entries.
            std::array<unsigned char, kAlphabet> labels;
            std::array<std::size_t, kAlphabet + 1> run_begin;
            std::size_t child_count = 0;
            std::size_t i = node.first;
            while (i < node.last || (root && child_count < kAlphabet)) {
                const auto byte = root ? static_cast<unsigned char>(child_count)
                                       : static_cast<unsigned char>(entries[i].key.bytes[node.depth]);
                labels[child_count] = byte;
                run_begin[child_count] = i;
                ++child_count;
                while (i < node.last && static_cast<unsigned char>(entries[i].key.bytes[node.depth]) == byte) ++i;
            }
            run_begin[child_count] = node.last;

            const int32_t base = root ? PrefixIndex::kRootBase : find_base(labels.data(), child_count);
            slots_[node.slot].base = base;
            for (std::size_t c = 0; c < child_count; ++c) {
                const int32_t child = base + labels[c];
                take(child, node.slot);
                pending.push_back({child, node.depth + 1, run_begin[c], run_begin[c + 1]});
            }
        }
    }

    // Gives every node its failure link and its pops, in breadth-first order,
    // so that the links of every shorter path are known when a node needs them.
    void link_nodes() {
        own_cell_.assign(slots_.size(), -1);
        std::vector<int32_t> added;  // the pops a node adds to its parent's
        for (const int32_t node : order_) {
            PrefixIndex::Link& link = links_[node];
            link.fail = PrefixIndex::kRoot;
            const int32_t parent = slots_[node].parent;
            if (parent == -1) {  // the root: never left by a failure step
                link.pops = PrefixIndex::kUnknown;
                continue;
            }
            // An entry ends here: greedy matching takes it whole and starts
            // again at the root.
            if (link.pops != kNoEntry) continue;
            // A byte that is no entry: one unknown unit.
            if (parent == PrefixIndex::kRoot) {
                link.pops = PrefixIndex::kUnknown;
                continue;
            }
            // No entry ends here: the longest entry that does end on this path
            // ends on the parent's path, so the pops begin with the parent's.
            // What remains after them is the path of the parent's failure
            // link; if that node goes on with this node's byte, the child there
            // is the link. Otherwise its pops follow too, and so on down the
            // failure chain, which ends at the root, where every byte goes on.
            const int32_t byte = node - slots_[parent].base;
            int32_t rest = links_[parent].fail;
            added.clear();
            while (slots_[slots_[rest].base + byte].parent != rest) {
                append_pops(rest, added);
                rest = links_[rest].fail;
            }
            link.fail = slots_[rest].base + byte;
            if (added.empty()) {
                link.pops = links_[parent].pops;  // the parent's list, shared whole
                continue;
            }
            int32_t cell = last_cell(parent);
            for (const int32_t id : added) cell = add_cell(id, cell);
            link.pops = PrefixIndex::chain_of(cell);
        }
    }

    // Appends the pops of `node` to `out`, first to last.
    void append_pops(int32_t node, std::vector<int32_t>& out) const {
        const int32_t pops = links_[node].pops;
        if (pops >= PrefixIndex::kUnknown) {
            out.push_back(pops);
            return;
        }
        const std::size_t first = out.size();
        for (int32_t cell = PrefixIndex::chain_of(pops); cell != -1; cell = cells_[cell].prev) {
            out.push_back(cells_[cell].id);
        }
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    }

    // The cell of the last pop of `node`, made for a node whose one pop its link holds.
    int32_t last_cell(int32_t node) {
        const int32_t pops = links_[node].pops;
        if (pops < PrefixIndex::kUnknown) return PrefixIndex::chain_of(pops);
        if (own_cell_[node] == -1) own_cell_[node] = add_cell(pops, -1);
        return own_cell_[node];
    }

    int32_t add_cell(int32_t id, int32_t prev) {
        // A chain is named by -2 - cell, which must fit in 32 bits too.
        if (cells_.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max() - 1)) {
            throw std::length_error(kTooLarge);
        }
        cells_.push_back({id, prev});
        return static_cast<int32_t>(cells_.size() - 1);
    }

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

    void reserve(std::size_t size) {
        slots_.reserve(size);
        links_.reserve(size);
        next_free_.reserve(size);
        prev_free_.reserve(size);
        order_.reserve(size);
    }

    // Extends the array to `size` slots; the new slots join the free list.
    void grow_to(std::size_t size) {
        if (size <= slots_.size()) return;
        if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::length_error(kTooLarge);
        }
        const std::size_t old_size = slots_.size();
        slots_.resize(size);
        links_.resize(size);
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
        links_[slot].pops = kNoEntry;
    }

    static constexpr int32_t kTaken = -2;  // prev_free_ mark of a slot in use or given up
    // The pops of a node while no entry is known to end there (placement only).
    static constexpr int32_t kNoEntry = std::numeric_limits<int32_t>::min();
    static constexpr int32_t kSearchWindow = 4096;  // how far behind the end free slots are searched

    std::vector<PrefixIndex::Slot>& slots_;
    std::vector<PrefixIndex::Link>& links_;
    std::vector<PrefixIndex::PopCell>& cells_;
    std::string pool_;                // the entries' bytes, in sorted order
    std::vector<int32_t> order_;      // every node, breadth first, the root first
    std::vector<int32_t> own_cell_;   // node -> a cell holding its one pop, -1 until one is needed
    std::vector<int32_t> next_free_;  // next free slot in ascending order, -1 at the end
    std::vector<int32_t> prev_free_;  // previous free slot, -1 at the start, kTaken when used
    int32_t free_head_ = -1;
    int32_t free_tail_ = -1;
};

PrefixIndex::PrefixIndex(const TokenIndex& index) {
    std::vector<Entry> entries;
    entries.reserve(index.size());
    index.for_each([&](std::string_view token, int32_t id) {
        if (!token.empty()) entries.push_back({ByteOrderKey(token), id});
    });
    std::vector<Slot> slots;
    std::vector<Link> links;
    std::vector<PopCell> cells;
    PrefixIndexBuilder(slots, links, cells).build(entries);
    slots.shrink_to_fit();
    links.shrink_to_fit();
    cells.shrink_to_fit();
    slots_ = std::move(slots);
    links_ = std::move(links);
    cells_ = std::move(cells);
}

// --- the cut -------------------------------------------------------------------

namespace {

// The text is cut in blocks; before each, `ids` is given room for one unit
// per byte of the block, so the walk writes without a check.
constexpr std::size_t kBlock = 4096;

// Makes `ids` at least `size` long; the ids past the kept ones are room.
inline void ensure_size(std::vector<int32_t>& ids, std::size_t size) {
    if (ids.size() < size) ids.resize(size);
}

}  // namespace

// The walk is latency-bound: each byte's slot is found from the slot before.
// Most failures happen at a node whose path is an entry (or a single byte):
// it pops that one entry and the walk goes on at the root's child by the
// byte, which needs no load to be found. Only a failure at a node whose path
// is no entry follows the failure chain.
PrefixIndex::Walk PrefixIndex::start_walk(std::string_view text, std::vector<int32_t>& ids) const {
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
    return Walk{bytes, bytes + text.size(), kRoot, kRootBase, &ids, ids.size()};
}

void PrefixIndex::cut(std::string_view text, int32_t unknown, std::vector<int32_t>& ids) const {
    if (slots_.empty()) {
        ids.insert(ids.end(), text.size(), unknown);
        return;
    }
    Walk walk = start_walk(text, ids);
    finish_walk(walk, unknown);
}

void PrefixIndex::finish_walk(Walk& walk, int32_t unknown) const {
    const Slot* const slots = slots_.data();
    const Link* const links = links_.data();
    std::vector<int32_t>& ids = *walk.ids;
    std::size_t count = walk.count;
    int32_t node = walk.node;
    std::ptrdiff_t base = walk.base;
    const unsigned char* next = walk.next;
    const unsigned char* const end = walk.end;
    while (next < end) {
        const unsigned char* const block_end = end - next > static_cast<std::ptrdiff_t>(kBlock) ? next + kBlock : end;
        ensure_size(ids, count + static_cast<std::size_t>(block_end - next));
        int32_t* out = ids.data() + count;
        for (; next < block_end; ++next) {
            const unsigned char byte = *next;
            std::ptrdiff_t child = base + byte;  // the array reaches 256 slots past every base
            if (slots[child].parent != node) {
                const Link link = links[node];
                if (link.fail != kRoot) break;  // to the failure chain, below
                *out++ = link.pops >= 0 ? link.pops : unknown;
                child = kRootBase + byte;
            }
            node = static_cast<int32_t>(child);
            base = slots[child].base;
        }
        count = static_cast<std::size_t>(out - ids.data());
        if (next < block_end) {  // out of line, so the loop above keeps its values in registers
            node = fail_from(node, *next, unknown, ids, count);
            base = slots[node].base;
            ++next;
        }
    }
    // The end of the text: the pending path is cut as if any byte followed.
    while (node != kRoot) {
        append_pops(node, unknown, ids, count);
        node = links[node].fail;
    }
    ids.resize(count);
    walk = Walk{end, end, kRoot, kRootBase, &ids, count};
}

void PrefixIndex::cut_lanes(const std::string_view (&texts)[kLanes], int32_t unknown,
                            std::vector<int32_t>* const (&ids)[kLanes]) const {
    if (slots_.empty()) {
        for (std::size_t k = 0; k < kLanes; ++k) cut(texts[k], unknown, *ids[k]);
        return;
    }
    const Slot* const slots = slots_.data();
    const Link* const links = links_.data();
    Walk walks[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) walks[k] = start_walk(texts[k], *ids[k]);
    // Side by side for as long as every text has bytes left; the same step as
    // in finish_walk, lane after lane.
    for (;;) {
        std::size_t steps = kBlock;
        for (const Walk& walk : walks) steps = std::min(steps, static_cast<std::size_t>(walk.end - walk.next));
        if (steps == 0) break;
        int32_t* out[kLanes];
        for (std::size_t k = 0; k < kLanes; ++k) {
            ensure_size(*walks[k].ids, walks[k].count + steps);
            out[k] = walks[k].ids->data() + walks[k].count;
        }
        // Each lane's state in arrays indexed only by constants (the lanes
        // are unrolled below), so the compiler keeps them in registers; the
        // lanes' steps are independent of each other. Four lanes measured
        // best: eight spill more than they overlap.
        const unsigned char* next[kLanes];
        int32_t node[kLanes];
        std::ptrdiff_t base[kLanes];
        for (std::size_t k = 0; k < kLanes; ++k) next[k] = walks[k].next, node[k] = walks[k].node, base[k] = walks[k].base;
        const auto step = [&](auto lane, std::size_t step_index) __attribute__((always_inline)) {
            constexpr std::size_t k = decltype(lane)::value;
            const unsigned char byte = *next[k]++;
            std::ptrdiff_t child = base[k] + byte;
            if (slots[child].parent != node[k]) {
                const Link link = links[node[k]];
                if (link.fail != kRoot) [[unlikely]] {
                    Walk& walk = walks[k];
                    walk.count = static_cast<std::size_t>(out[k] - walk.ids->data());
                    node[k] = fail_from(node[k], byte, unknown, *walk.ids, walk.count);
                    base[k] = slots[node[k]].base;
                    ensure_size(*walk.ids, walk.count + (steps - step_index));
                    out[k] = walk.ids->data() + walk.count;
                    return;
                }
                *out[k]++ = link.pops >= 0 ? link.pops : unknown;
                child = kRootBase + byte;
            }
            node[k] = static_cast<int32_t>(child);
            base[k] = slots[child].base;
        };
        for (std::size_t i = 0; i < steps; ++i) {
            [&]<std::size_t... K>(std::index_sequence<K...>) {
                (step(std::integral_constant<std::size_t, K>{}, i), ...);
            }(std::make_index_sequence<kLanes>{});
        }
        for (std::size_t k = 0; k < kLanes; ++k) walks[k].next = next[k], walks[k].node = node[k], walks[k].base = base[k];
        for (std::size_t k = 0; k < kLanes; ++k) walks[k].count = static_cast<std::size_t>(out[k] - walks[k].ids->data());
    }
    for (Walk& walk : walks) finish_walk(walk, unknown);
}

int32_t PrefixIndex::fail_from(int32_t node, unsigned char byte, int32_t unknown, std::vector<int32_t>& ids,
                               std::size_t& count) const {
    for (;;) {
        append_pops(node, unknown, ids, count);
        node = links_[node].fail;
        const int32_t child = slots_[node].base + byte;
        if (slots_[child].parent == node) return child;  // the root has a child for every byte
    }
}

void PrefixIndex::append_pops(int32_t node, int32_t unknown, std::vector<int32_t>& ids, std::size_t& count) const {
    const int32_t pops = links_[node].pops;
    if (pops >= kUnknown) {
        ensure_size(ids, count + 1);
        ids[count++] = pops >= 0 ? pops : unknown;
        return;
    }
    // A chain links each pop to the one before it: count them, then write them
    // from the last to the first.
    std::size_t length = 0;
    for (int32_t cell = chain_of(pops); cell != -1; cell = cells_[cell].prev) ++length;
    ensure_size(ids, count + length);
    std::size_t at = count + length;
    for (int32_t cell = chain_of(pops); cell != -1; cell = cells_[cell].prev) {
        const int32_t id = cells_[cell].id;
        ids[--at] = id >= 0 ? id : unknown;
    }
    count += length;
}

}  // namespace quorvel

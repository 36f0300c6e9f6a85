// PrefixIndex: building the double-array trie with its failure links and pops.
//
// One breadth-first pass over the sorted entries does it all, a level of the
// trie at a time: each node of the level learns whether an entry ends there
// and gets its failure link and pops (which need only nodes of shorter paths,
// all placed and linked by then), then each has its children placed in the
// array. So nothing per node outlives the pass but the index itself, and the
// build's time and memory grow with the entries' bytes, however long the
// entries are.
#include "model/prefix_index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_order.hpp"
#include "common/bytes.hpp"

namespace quorvel {

namespace {

constexpr std::size_t kAlphabet = 256;

// Slots, and pop cells, are numbered by 32-bit integers.
constexpr const char* kTooLarge = "vocabulary too large for the prefix index";

// Trie nodes placed, and entry comparisons made, between two cancellation
// checks: a few milliseconds of work at most.
constexpr uint32_t kWorkBetweenChecks = uint32_t{1} << 14;
// Entries sorted without polling: their sort takes a few ten milliseconds.
constexpr std::size_t kSortedWithoutChecks = std::size_t{1} << 18;

struct Entry {
    ByteOrderKey key;  // the entry's bytes, as the sort compares them
    int32_t id;
};

// A trie node still to be linked and given its children: the entries below
// it are entries[first .. last), which all share the node's `depth` leading bytes.
struct PendingNode {
    int32_t slot;
    uint32_t depth;
    uint32_t first;
    uint32_t last;
};

}  // namespace

class PrefixIndexBuilder {
public:
    PrefixIndexBuilder(PrefixIndex& index, const CancelCheck& cancel)
        : slots_(index.slots_), links_(index.links_), cells_(index.cells_), cancel_(cancel) {}

    // `largest_id`: no entry's id is larger.
    void build(std::vector<Entry>& entries, int32_t largest_id) {
        // A sort of many entries takes long enough to be worth stopping, so
        // its comparisons poll; a few hundred thousand sort in a blink.
        if (entries.size() <= kSortedWithoutChecks) {
            std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        } else {
            std::sort(entries.begin(), entries.end(), [this](const Entry& a, const Entry& b) {
                poll();
                return a.key < b.key;
            });
        }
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
        single_pop_cells_.assign(static_cast<std::size_t>(largest_id) + 2, -1);
        // Placement leaves few holes: room for the nodes and a sixteenth more
        // up front spares the copies of growing the arrays step by step.
        const std::size_t nodes = count_nodes(entries);
        const std::size_t expected = nodes + nodes / 16 + kAlphabet;
        const std::size_t most = std::numeric_limits<int32_t>::max();
        slots_.reserve(std::min(expected, most));
        links_.reserve(std::min(expected, most));
        grow_to(1 + kAlphabet);
        take(PrefixIndex::kRoot, -1);
        place_and_link(entries);
        // Unused room at the end stays: every walk step may read base + 255.
        // Room reserved beyond it is given back only when it is worth a copy.
        if (slots_.capacity() - slots_.size() > slots_.size() / 8) {
            slots_.shrink_to_fit();
            links_.shrink_to_fit();
        }
        cells_.shrink_to_fit();
    }

private:
    // The nodes of the trie of the sorted `entries`: the root, its 256
    // children, and each longer prefix of an entry that the entry before it
    // in byte order does not share.
    std::size_t count_nodes(const std::vector<Entry>& entries) {
        std::size_t nodes = 1 + kAlphabet;
        std::string_view previous;
        for (const Entry& entry : entries) {
            const std::string_view bytes = entry.key.bytes;
            const std::size_t shared =
                std::mismatch(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), previous.size())),
                              previous.begin()).first - bytes.begin();
            nodes += bytes.size() - std::min(bytes.size(), std::max<std::size_t>(shared, 1));
            previous = bytes;
            poll();
        }
        return nodes;
    }

    // Counts `work` (comparisons, nodes) and calls the cancellation check
    // once kWorkBetweenChecks of it are done since the last call.
    void poll(uint32_t work = 1) {
        work_since_check_ += work;
        if (work_since_check_ >= kWorkBetweenChecks) {
            work_since_check_ = 0;
            cancel_();
        }
    }

    // Walks the trie of the entries breadth first (so sibling subtrees are
    // placed side by side and no recursion depth follows the length of the
    // longest entry): links the nodes of a level, then places their children.
    // The root gets a child for every byte, with or without entries below it.
    void place_and_link(std::vector<Entry>& entries) {
        std::deque<PendingNode> pending{{PrefixIndex::kRoot, 0, 0, static_cast<uint32_t>(entries.size())}};
        while (!pending.empty()) {
            // The queue holds one level of the trie: linked first, then given
            // their children, which make up the next level.
            const std::size_t level = pending.size();
            for (std::size_t first = 0; first < level; first += kBatch) {
                const std::size_t batch = std::min(level - first, kBatch);
                poll(static_cast<uint32_t>(batch));
                link_batch(pending, first, batch, entries);
            }
            for (std::size_t k = 0; k < level; ++k) {
                PendingNode node = pending.front();
                pending.pop_front();
                if (node.first < node.last && entries[node.first].key.bytes.size() == node.depth) ++node.first;
                place_children(node, entries, pending);
            }
        }
    }

    // Links `batch` nodes of the queue's level from `first` on: gives each its
    // failure link and its pops.
    //
    // A node where an entry ends, and a child of the root, need nothing else:
    // greedy matching takes the entry (or an unknown byte) whole and starts
    // again at the root. Any other node's pops begin with its parent's (the
    // longest entry that ends on its path ends on the parent's path), and
    // what remains after them is the path of the parent's failure link; if
    // that node goes on with this node's byte, the child there is the link,
    // otherwise its pops follow too, and so on down the failure chain, which
    // ends at the root, where every byte goes on. The parent, and every node
    // of a shorter path than the parent's, is linked and has its children
    // placed by now; no node depends on another of its own level.
    //
    // Each step down a failure chain reads two slots from anywhere in the
    // array, one after the other, and long entries that share little make
    // chains of a few steps for most of their nodes. The batch's chains are
    // therefore walked side by side, a step of each in turn, each step asking
    // for the slot its next step reads: the waits overlap instead of adding
    // up. The result is the one a walk node by node gives.
    void link_batch(const std::deque<PendingNode>& pending, std::size_t first, std::size_t batch,
                    const std::vector<Entry>& entries) {
        std::size_t walking = 0;  // chains in chains_[0 .. walking)
        for (std::size_t k = first; k < first + batch; ++k) {
            const PendingNode& node = pending[k];
            PrefixIndex::Link& link = links_[node.slot];
            link.fail = PrefixIndex::kRoot;
            // Placing the children reads the next byte of the node's first
            // entry that goes on: asked for now, it is there by then.
            if (node.first + 1 < node.last) prefetch(entries[node.first + 1].key.bytes.data() + node.depth);
            if (node.first < node.last) {
                const std::string_view bytes = entries[node.first].key.bytes;
                prefetch(bytes.data() + node.depth);
                // Sorted order puts the entry that ends at this node (at most
                // one, since keys are distinct) before all entries that go on.
                if (bytes.size() == node.depth) {
                    link.pops = entries[node.first].id;
                    continue;
                }
            }
            const int32_t parent = slots_[node.slot].parent;
            if (parent <= PrefixIndex::kRoot) {  // the root, or a byte that is no entry: one unknown unit
                link.pops = PrefixIndex::kUnknown;
                continue;
            }
            Chain& chain = chains_[walking++];
            chain.node = node.slot;
            chain.byte = node.slot - slots_[parent].base;
            chain.rest = links_[parent].fail;
            chain.at_child = false;
            chain.added.clear();
            prefetch(&slots_[chain.rest]);
            prefetch(&links_[chain.rest]);
        }
        while (walking > 0) {
            for (std::size_t k = 0; k < walking;) {
                Chain& chain = chains_[k];
                if (!chain.at_child) {
                    chain.child = slots_[chain.rest].base + chain.byte;
                    chain.at_child = true;
                    prefetch(&slots_[chain.child]);
                } else if (slots_[chain.child].parent == chain.rest) {
                    finish(chain);
                    std::swap(chain, chains_[--walking]);  // the finished chain leaves the batch
                    continue;
                } else {
                    append_pops(chain.rest, chain.added);
                    chain.rest = links_[chain.rest].fail;
                    chain.at_child = false;
                    prefetch(&slots_[chain.rest]);
                    prefetch(&links_[chain.rest]);
                }
                ++k;
            }
        }
    }

    // A failure chain being walked: from `rest`, looking for a child by `byte`.
    struct Chain {
        int32_t node;                 // the node being linked
        int32_t byte;                 // its label
        int32_t rest;                 // the node of its failure chain looked at
        int32_t child;                // where rest's child by the byte would be, once at_child
        bool at_child;                // whether the next step checks that child
        std::vector<int32_t> added;   // the pops it adds to its parent's so far
    };

    // The chain found a node that goes on with its byte: the link is that child.
    void finish(const Chain& chain) {
        PrefixIndex::Link& link = links_[chain.node];
        link.fail = chain.child;
        const int32_t parent = slots_[chain.node].parent;
        if (chain.added.empty()) {
            link.pops = links_[parent].pops;  // the parent's list, shared whole
            return;
        }
        int32_t cell = last_cell(parent);
        for (const int32_t id : chain.added) cell = add_cell(id, cell);
        link.pops = PrefixIndex::chain_of(cell);
    }

    // Places the children of `node`, each in a free slot, and queues them.
    void place_children(const PendingNode& node, const std::vector<Entry>& entries, std::deque<PendingNode>& pending) {
        const bool root = node.slot == PrefixIndex::kRoot;
        if (node.first == node.last && !root) return;

        // The children's labels, in ascending order, each with its run of entries.
        std::array<unsigned char, kAlphabet> labels;
        std::array<uint32_t, kAlphabet + 1> run_begin;
        std::size_t child_count = 0;
        uint32_t i = node.first;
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

    // The cell of the last pop of `node`. A node whose link holds its one pop
    // has none of its own: every node with that one pop shares one cell.
    int32_t last_cell(int32_t node) {
        const int32_t pops = links_[node].pops;
        if (pops < PrefixIndex::kUnknown) return PrefixIndex::chain_of(pops);
        int32_t& cell = single_pop_cells_[static_cast<std::size_t>(pops + 1)];
        if (cell == -1) cell = add_cell(pops, -1);
        return cell;
    }

    int32_t add_cell(int32_t id, int32_t prev) {
        // A chain is named by -2 - cell, which must fit in 32 bits too.
        if (cells_.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max() - 1)) {
            throw std::length_error(kTooLarge);
        }
        return cells_.add({id, prev});
    }

    // The lowest base at which every child slot is free, among the free slots
    // of the last kSearchWindow slots of the array. Bases are never negative,
    // and the array always reaches 256 slots past every base. Free slots
    // further back are the ones no node has fitted into so far; searching them
    // again for every node would make the build quadratic in the number of
    // nodes, so they stay unused, as slots whose parent is no node.
    int32_t find_base(const unsigned char* labels, std::size_t count) {
        const auto end = static_cast<std::size_t>(slots_.size());
        open_from_ = next_free(std::max(open_from_, static_cast<int32_t>(end) - kSearchWindow));
        // The free slots from there on, a word of the bitmap at a time.
        const auto from = static_cast<std::size_t>(open_from_);
        uint64_t free = ~taken_[from / 64] & (~uint64_t{0} << (from % 64));
        for (std::size_t word = from / 64; word * 64 < end; free = ~taken_[++word]) {
            for (; free != 0; free &= free - 1) {
                const std::size_t slot = word * 64 + static_cast<std::size_t>(std::countr_zero(free));
                if (slot >= end) break;
                // Every free slot searched lies past the root's children, so
                // the base is positive.
                const auto base = static_cast<int32_t>(slot - labels[0]);
                if (fits(base, labels, count)) return reserve_room(base);
            }
        }
        // No free slot fits: place the children past the end of the array.
        return reserve_room(std::max(static_cast<int32_t>(end) - static_cast<int32_t>(labels[0]), 0));
    }

    // Whether the children's slots are free: no node holds them (the root
    // aside, which no base found here can reach).
    bool fits(int32_t base, const unsigned char* labels, std::size_t count) const {
        for (std::size_t c = 1; c < count; ++c) {
            const std::size_t slot = static_cast<std::size_t>(base) + labels[c];
            if (slot < slots_.size() && slots_[slot].parent != -1) return false;
        }
        return true;
    }

    int32_t reserve_room(int32_t base) {
        grow_to(static_cast<std::size_t>(base) + kAlphabet);
        return base;
    }

    // The first free slot at or after `slot` (the array's end, or past it, when none is).
    int32_t next_free(int32_t slot) const {
        auto word = static_cast<std::size_t>(std::max(slot, 0)) / 64;
        uint64_t free = ~taken_[word] & (~uint64_t{0} << (static_cast<std::size_t>(std::max(slot, 0)) % 64));
        while (free == 0) free = ~taken_[++word];  // the bits past the array's end are free
        return static_cast<int32_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(free)));
    }

    // Extends the array to `size` slots, free.
    void grow_to(std::size_t size) {
        if (size <= slots_.size()) return;
        if (size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::length_error(kTooLarge);
        }
        slots_.resize(size);
        links_.resize(size);
        taken_.resize(size / 64 + 2, 0);  // a word past the end, so next_free always stops
    }

    // Makes `slot` a child of `parent` (the root: -1).
    void take(int32_t slot, int32_t parent) {
        taken_[static_cast<std::size_t>(slot) / 64] |= uint64_t{1} << (static_cast<std::size_t>(slot) % 64);
        slots_[slot].parent = parent;
    }

    static constexpr int32_t kSearchWindow = 4096;  // how far behind the end free slots are searched
    static constexpr std::size_t kBatch = 32;       // nodes linked side by side

    std::vector<PrefixIndex::Slot>& slots_;
    std::vector<PrefixIndex::Link>& links_;
    PrefixIndex::PopCells& cells_;
    const CancelCheck& cancel_;
    uint32_t work_since_check_ = 0;
    std::string pool_;                      // the entries' bytes, in sorted order
    std::vector<uint64_t> taken_;           // a bit per slot, set when a node holds it: for finding free slots fast
    int32_t open_from_ = 0;                 // no slot before this is searched again
    std::vector<int32_t> single_pop_cells_; // by pop + 1: a cell holding that one pop, -1 until one is needed
    std::array<Chain, kBatch> chains_;      // the failure chains of a batch being walked
};

PrefixIndex::PrefixIndex(const TokenIndex& index, const CancelCheck& cancel) {
    std::vector<Entry> entries;
    entries.reserve(index.size());
    int32_t largest_id = 0;
    index.for_each([&](std::string_view token, int32_t id) {
        if (token.empty()) return;
        entries.push_back({ByteOrderKey(token), id});
        largest_id = std::max(largest_id, id);
    });
    PrefixIndexBuilder(*this, cancel).build(entries, largest_id);
}

// --- pop cells -------------------------------------------------------------------

int32_t PrefixIndex::PopCells::add(PopCell cell) {
    const std::size_t in_block = size_ % kBlockSize;
    if (in_block == 0) {
        // A new block; the first starts small, so that a vocabulary with few
        // cells (most trained ones) does not hold a whole block.
        const std::size_t cells = size_ == 0 ? kFirstSize : kBlockSize;
        blocks_.push_back(std::make_unique_for_overwrite<PopCell[]>(cells));
        last_block_size_ = cells;
    } else if (in_block == last_block_size_) {
        resize_last_block(2 * last_block_size_);  // the first block grows to its full size
    }
    blocks_.back()[in_block] = cell;
    return static_cast<int32_t>(size_++);
}

void PrefixIndex::PopCells::resize_last_block(std::size_t cells) {
    auto last = std::make_unique_for_overwrite<PopCell[]>(cells);
    std::copy(blocks_.back().get(), blocks_.back().get() + std::min(cells, last_block_size_), last.get());
    blocks_.back() = std::move(last);
    last_block_size_ = cells;
}

void PrefixIndex::PopCells::shrink_to_fit() {
    if (blocks_.empty()) return;
    const std::size_t used = size_ - (blocks_.size() - 1) * kBlockSize;
    if (used != last_block_size_) resize_last_block(used);
}

std::size_t PrefixIndex::PopCells::memory_bytes() const noexcept {
    if (blocks_.empty()) return 0;
    return ((blocks_.size() - 1) * kBlockSize + last_block_size_) * sizeof(PopCell) +
           blocks_.capacity() * sizeof(blocks_[0]);
}

}  // namespace quorvel

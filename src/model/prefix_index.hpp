// PrefixIndex: cuts a text into greedy longest matches of the vocabulary's entries.
//
// BPE encoding covers a text from left to right: at each position it takes
// the longest entry that begins there, or one byte as an unknown unit where no
// entry does. Walking a trie from each position finds that entry, but the
// walk goes on past the entry's end as long as a longer entry might still
// match, and the next position reads those bytes again. With long entries
// that share a prefix with the text (10,000 'a' and a 'b' against a text of
// 'a's) one position costs as much as the longest entry, and the cut becomes
// quadratic. This index reads every byte of the text exactly once, whatever
// the vocabulary.
//
// How: the walk follows the trie from the start of the current unit down to
// node v. Where v has no child by the next byte, no entry longer than v's path
// begins at the unit's start, so greedy matching takes the longest entry that
// is a prefix of v's path; from the rest of the path it does the same, for as
// long as the rest is not itself a path of the trie (only then could a longer
// entry begin there); where it is, at node u (the root when nothing is left),
// the walk goes on with the same byte. Those entries and u depend on v alone:
// they are v's pops and its failure link, computed once per node, breadth
// first, from the parent's (as an Aho-Corasick automaton computes its links).
// Every step along a failure link drops at least one byte from the current
// path and every byte of the text adds one, so a text of n bytes costs at most
// n steps and n failure steps, plus one emission per unit. At the end of the
// text the pending path is cut the same way: pops and failure links down to
// the root.
//
// Every byte value is a child of the root, and every child of the root ends
// an entry: the entry of that one byte, or, where the vocabulary has none,
// a one-byte unknown unit. So every path has a first pop, every failure
// step makes progress, and the root takes any byte.
//
// Why the pops are stored as chains: a node v whose path is no entry has
// the pops of its parent u followed by those of the nodes on u's failure
// chain that lack v's byte, so a long path of non-entries can carry a pop
// list as long as itself, and storing every list in full would take memory
// quadratic in an entry's length. A node instead holds its last pop, linked
// to the one before it, and only the pops it adds to its parent's list are
// new cells; the rest is the parent's chain, shared. The added pops are fewer
// than the vocabulary's bytes: summed over the nodes, they telescope to at most
// the list lengths of the non-entry nodes none of whose children is a
// non-entry; such a node has a child whose path is an entry, a different one
// for each node, and its list is no longer than its path, which is shorter
// than that entry. So the chains, like the trie, stay proportional to the
// vocabulary's total bytes. A list of one pop, by far the most common (every
// node whose path is an entry has exactly one), is held by the node itself.
//
// Why a double-array trie: every step of the walk is one indexed load and one
// comparison (slot = base + byte, valid when that slot's parent is the current
// node), with no search among children and no pointer chasing; the root, which
// has a child for every byte, costs the same as any other node. The walk is
// bound by the latency of that load, one after the other, so a slot holds only
// what a step needs, its base and its parent, in eight bytes: the address of
// the next slot is one addition and one scaled load away, and the array is as
// small as it can be in the cache. A node's failure link and pops, needed
// only where the walk cannot go on, sit apart at the same position of a second
// array. The price is a slower, more involved build (a free slot has to be
// found for each node's children), paid once per vocabulary, never per text
// (prefix_index_build.cpp).
//
// Memory: one slot and one link (16 bytes) per trie node plus the holes that
// placement leaves, and a trie has at most one node per byte of the
// vocabulary's entries (plus the root's 256 children). Placement tries the
// lowest free slots near the end of the array first and never puts a node's
// children more than 256 slots past that end, so the array stays proportional
// to the vocabulary's total bytes, and in practice almost full. Pop cells (8
// bytes): as said above, fewer than the bytes of the entries, plus one per
// distinct single pop that starts a chain; a vocabulary of long entries that
// share little (random strings) has about one per byte, a trained BPE
// vocabulary few. The build adds a bit per slot, the entries' bytes once more
// and the frontier of the breadth-first walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/cancel_check.hpp"
#include "model/token_index.hpp"

namespace quorvel {

class PrefixIndex {
public:
    // The id a unit of one byte that begins no entry gets.
    static constexpr int32_t kUnknown = -1;

    // An index that matches nothing: every byte is an unknown unit.
    PrefixIndex() noexcept = default;

    // Indexes every key of `index` with its id; the empty key is left out, so
    // it never matches. Since a repeated vocabulary entry has one key, holding
    // its last position, a match yields that position too. Time and memory
    // grow in proportion to the keys' bytes; `cancel` is polled every few
    // thousand trie nodes, and an exception it throws leaves no index.
    explicit PrefixIndex(const TokenIndex& index, const CancelCheck& cancel = {});

    // Appends to `ids` the id of each unit of the greedy longest-match cut of
    // `text`, in order: the id of the longest entry that begins at the unit's
    // position, or `unknown` for one byte where no entry begins.
    void cut(std::string_view text, int32_t unknown, std::vector<int32_t>& ids) const;

    // Texts whose walks run side by side in cut_lanes.
    static constexpr std::size_t kLanes = 4;

    // Cuts kLanes texts at once, appending the ids of texts[k] to *ids[k] as
    // cut does. One walk waits for each slot's load before it can ask for the
    // next; independent walks, their steps interleaved, keep several loads in
    // flight at once.
    void cut_lanes(const std::string_view (&texts)[kLanes], int32_t unknown,
                   std::vector<int32_t>* const (&ids)[kLanes]) const;

    // Bytes held by the index (its slots, links and pop cells), for checks of its size.
    std::size_t memory_bytes() const noexcept {
        return slots_.capacity() * sizeof(Slot) + links_.capacity() * sizeof(Link) + cells_.memory_bytes();
    }

private:
    friend class PrefixIndexBuilder;

    // What a step of the walk reads.
    struct Slot {
        int32_t base = 0;     // a child by byte b sits at slot base + b
        int32_t parent = -1;  // the node whose child this slot is; -1 for a free slot and the root
    };
    static_assert(sizeof(Slot) == 8, "a slot is found by one scaled load");

    // What the walk reads where it cannot go on from a node.
    struct Link {
        int32_t fail = 0;  // the node whose path is what remains after this node's pops
        // This node's pops: >= -1, the one pop (an entry's id, or kUnknown);
        // <= -2, a chain whose last pop is cells_[chain_of(pops)]. A node whose
        // failure link is the root always has one pop.
        int32_t pops = kUnknown;
    };

    // One pop of a chain: its id, and the cell of the pop before it (-1 for the first).
    struct PopCell {
        int32_t id;
        int32_t prev;
    };

    // The pop cells, in blocks that never move: the build adds them one at a
    // time, up to one per byte of the entries, and a growing array would copy
    // them all at every doubling and hold the old copy meanwhile. Only pops
    // past a node's first are read through here, off the walk's fast path.
    class PopCells {
    public:
        const PopCell& operator[](int32_t cell) const {
            const auto at = static_cast<uint32_t>(cell);
            return blocks_[at >> kBlockBits][at & (kBlockSize - 1)];
        }
        std::size_t size() const noexcept { return size_; }
        // Appends a cell and returns its number.
        int32_t add(PopCell cell);
        // Gives back the unused end of the last block, once the build is done.
        void shrink_to_fit();
        std::size_t memory_bytes() const noexcept;

    private:
        void resize_last_block(std::size_t cells);

        static constexpr unsigned kBlockBits = 16;
        static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
        static constexpr std::size_t kFirstSize = 1024;  // cells the first block starts with
        std::vector<std::unique_ptr<PopCell[]>> blocks_;  // each of kBlockSize cells, the last possibly fewer
        std::size_t last_block_size_ = 0;                 // cells the last block has room for
        std::size_t size_ = 0;                            // cells in use
    };

    static constexpr int32_t kRoot = 0;
    static constexpr int32_t kRootBase = 1;  // the root's children fill slots 1 to 256

    // A chain is named by -2 - its last cell, and the other way round.
    static constexpr int32_t chain_of(int32_t cell) { return -2 - cell; }

    // One walk through a text: where it is, and where its ids go.
    struct Walk {
        const unsigned char* next;  // the next byte to read
        const unsigned char* end;   // the end of the text
        int32_t node = kRoot;       // the trie node the current unit's bytes lead to
        std::ptrdiff_t base = kRootBase;  // that node's base
        std::vector<int32_t>* ids;  // where the ids go
        std::size_t count;          // ids kept in *ids so far (it may hold room beyond)
    };
    Walk start_walk(std::string_view text, std::vector<int32_t>& ids) const;
    // Walks on to the end of the text and cuts the pending path there.
    void finish_walk(Walk& walk, int32_t unknown) const;

    // The walk's way on from `node`, which has no child by `byte` and whose
    // failure link is not the root: appends its pops at ids[count], and those of
    // the nodes on its failure chain without such a child, and returns the
    // child it reaches.
    int32_t fail_from(int32_t node, unsigned char byte, int32_t unknown, std::vector<int32_t>& ids,
                      std::size_t& count) const;
    // Appends the pops of `node` at ids[count], growing `ids` as needed.
    void append_pops(int32_t node, int32_t unknown, std::vector<int32_t>& ids, std::size_t& count) const;

    std::vector<Slot> slots_;      // the double array; empty for an index that matches nothing
    std::vector<Link> links_;      // node -> its failure link and pops, as slots_ is laid out
    PopCells cells_;               // the pops of nodes with more than one, as chains
};

}  // namespace quorvel

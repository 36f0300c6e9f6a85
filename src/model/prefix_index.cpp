// PrefixIndex: cutting a text with the double-array trie, its failure links
// and pops (built in prefix_index_build.cpp).
#include "model/prefix_index.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvel {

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

// What each block the core runs costs in cycles, after the block before it:
// its own cycles, the refill of a taken branch into it, and the flash
// accelerator's stalls for the state the block before left.
//
// Every block the core runs comes through here, the simulator's hottest
// path. A block's cost depends only on the block, the one before it (the
// refill) and the accelerator's state it finds, and that state is what the
// block before made of the state it found. So each pair of a block and a
// state it found is worked out once and kept as a node, and each node
// remembers the last blocks that followed it, with the node each led to and
// what it cost. The core runs the same paths again and again (loops, the
// control cycle), so a block costs one comparison with its predecessor's
// links; only a path not taken lately looks the pair up, and only a pair
// never met works the stalls out.
//
// Time that passes without fetches (the polls the scheduler skips), a new
// access time, and code that is gone break the chain: the state is then
// held here until the next block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/cycle_model.h"

namespace speedlab {

// A path from one block to the next, with what the next one costs (refill,
// cycles and stalls), so that a block on a known path touches nothing but
// the links of the block before: sixteen bytes, and a node's two links half
// a cache line.
struct BlockLink {
    // Node 0 stands for none: its links lead nowhere and match no block.
    static constexpr uint32_t kNoNode = 0;
    uint32_t address = ~0u;  // no block starts at an odd address
    uint16_t size = 0;
    uint16_t instructions = 0;
    uint32_t cycles = 0;
    uint32_t to = kNoNode;  // the node it leads to
};
static_assert(sizeof(BlockLink) == 16, "a node's links take half a cache line");

class BlockCostCache {
public:
    // A program that runs through ever new code or states would grow the
    // cache without end: past `max_nodes` it starts afresh.
    static constexpr size_t kMaxNodes = size_t(1) << 18;

    // Without the flash model no block stalls.
    explicit BlockCostCache(bool flash_model, size_t max_nodes = kMaxNodes);
    BlockCostCache(const BlockCostCache &) = delete;
    BlockCostCache &operator=(const BlockCostCache &) = delete;

    // The common case: the block at `address` followed the block charged
    // last on one of the two paths it took lately. Gives the link to it, or
    // null if the block is to be followed() or entered().
    const BlockLink *follow_linked(uint32_t address, uint32_t size)
    {
        for (const BlockLink &l : links_[last_].next) {
            if (l.address == address && l.size == size) {
                last_ = l.to;
                return &l;
            }
        }
        return nullptr;
    }
    // The same on any path it took and that is still kept.
    const BlockLink *follow(uint32_t address, uint32_t size)
    {
        if (const BlockLink *l = follow_linked(address, size)) return l;
        return follow_kept(address, size);
    }
    // follow() for a block that follow_linked() did not find.
    const BlockLink *follow_kept(uint32_t address, uint32_t size)
    {
        return last_ != BlockLink::kNoNode ? follow_edge(address, size) : nullptr;
    }
    // Block `b` runs after the block charged last, on a path not followed
    // lately: the link to it, valid until the next block is entered.
    const BlockLink &enter(const BlockInfo &b);

    // Cycles pass without fetches: a prefetch in flight goes on.
    void pass(uint32_t cycles);
    // FLASHCFG changed: the flash's access time, FLASHTIM + 1.
    void set_access_clocks(uint32_t clocks);
    // Blocks may be gone (code in SRAM written over): nothing kept may
    // point at them.
    void forget_blocks();
    // Moves what the block charged last left out of the chain, so that the
    // next block is entered().
    void break_chain() { hold_state(); }

    // The accelerator's state now.
    FlashLines state() const { return last_ != BlockLink::kNoNode ? nodes_[last_].out : state_; }
    // The block charged last; null before the first.
    const BlockInfo *last_block() const { return last_ != BlockLink::kNoNode ? nodes_[last_].info : last_info_; }
    // Nodes kept.
    size_t nodes() const { return nodes_.size() - 1; }

private:
    // A block as run from one state of the flash accelerator: its links,
    // apart from the rest, so that the known paths touch the links alone.
    struct alignas(32) Links {
        std::array<BlockLink, 2> next{};  // what followed it lately, the most recent first
    };
    struct Node {
        const BlockInfo *info = nullptr;
        FlashLines out;  // the state it left
        uint32_t stall = 0;
    };
    struct Key {
        const BlockInfo *block;
        FlashLines in;
        bool operator==(const Key &o) const { return block == o.block && in == o.in; }
    };
    struct KeyHash {
        size_t operator()(const Key &k) const;
    };
    // A path once taken from a node, for blocks that more paths leave than
    // a node links (a return to many callers): one table for all nodes.
    struct Edge {
        uint32_t from = BlockLink::kNoNode;
        BlockLink link;
    };
    static constexpr size_t kEdges = 4096;
    static size_t edge_slot(uint32_t from, uint32_t address) { return (from ^ (address >> 1) * 0x9E3779B1u) % kEdges; }
    [[gnu::noinline]] const BlockLink *follow_edge(uint32_t address, uint32_t size);

    // Moves the state out of the chain, into state_, before it changes
    // other than by a block.
    void hold_state();
    uint32_t node_for(const BlockInfo &b, const FlashLines &in);
    void clear();

    const bool flash_model_;
    const size_t max_nodes_;
    FlashAccelerator accelerator_;
    // The node of the block charged last; kNoNode when the state is in
    // state_ and what the block was in last_info_, branch_pending_ and
    // fallthrough_.
    uint32_t last_ = BlockLink::kNoNode;
    FlashLines state_;
    const BlockInfo *last_info_ = nullptr;
    bool branch_pending_ = false;
    uint32_t fallthrough_ = 0;
    // The link enter() gives when it links no node to the block.
    BlockLink entered_;
    std::vector<Links> links_;  // by node, from 1
    std::vector<Node> nodes_;
    std::unordered_map<Key, uint32_t, KeyHash> index_;
    std::vector<Edge> edges_ = std::vector<Edge>(kEdges);
};

}  // namespace speedlab

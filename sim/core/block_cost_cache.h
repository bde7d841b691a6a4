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
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/cycle_model.h"

namespace speedlab {

struct CostedBlock;

// A path from one block to the next, with what the next one costs (refill,
// cycles and stalls) and what else every run of it needs, so that a block on
// a known path touches nothing but the links of the block before.
struct BlockLink {
    uint32_t address = ~0u;
    uint32_t size = 0;
    uint32_t cycles = 0;
    uint32_t instructions = 0;
    CostedBlock *to = nullptr;
    bool empty_loop = false;
};

// A block as run from one state of the flash accelerator. Its links fill
// the first cache line; the rest is read only off the known paths.
struct alignas(64) CostedBlock {
    std::array<BlockLink, 2> next{};  // what followed it lately, the most recent first
    const BlockInfo *info = nullptr;
    FlashLines out;  // the state it left
    uint32_t stall = 0;
};
static_assert(sizeof(std::array<BlockLink, 2>) <= 64, "a block's links fill one cache line");

class BlockCostCache {
public:
    // A program that runs through ever new code or states would grow the
    // cache without end: past `max_nodes` it starts afresh.
    static constexpr size_t kMaxNodes = size_t(1) << 18;

    // Without the flash model no block stalls.
    explicit BlockCostCache(bool flash_model, size_t max_nodes = kMaxNodes)
        : flash_model_(flash_model), max_nodes_(max_nodes)
    {
    }
    BlockCostCache(const BlockCostCache &) = delete;
    BlockCostCache &operator=(const BlockCostCache &) = delete;

    // The common case: the block at `address` followed the block charged
    // last on a path taken lately. Gives the link to it, or null if the
    // block is to be entered().
    const BlockLink *follow(uint32_t address, uint32_t size)
    {
        const CostedBlock *from = last_;
        if (from == nullptr) return nullptr;
        for (const BlockLink &l : from->next) {
            if (l.address == address && l.size == size) {
                last_ = l.to;
                return &l;
            }
        }
        return follow_edge(address, size);
    }
    // Block `b` runs after the block charged last, on a path not followed
    // lately: the link to it.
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
    FlashLines state() const { return last_ ? last_->out : state_; }
    // The block charged last; null before the first.
    const BlockInfo *last_block() const { return last_ ? last_->info : last_info_; }
    // Nodes kept.
    size_t nodes() const { return nodes_.size(); }

private:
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
        const CostedBlock *from = nullptr;
        BlockLink link;
    };
    static constexpr size_t kEdges = 4096;
    static size_t edge_slot(const CostedBlock *from, uint32_t address)
    {
        return ((reinterpret_cast<uintptr_t>(from) >> 4) ^ (address >> 1) * 0x9E3779B1u) % kEdges;
    }
    [[gnu::noinline]] const BlockLink *follow_edge(uint32_t address, uint32_t size);

    // Moves the state out of the chain, into state_, before it changes
    // other than by a block.
    void hold_state();
    CostedBlock &node_for(const BlockInfo &b, const FlashLines &in);

    const bool flash_model_;
    const size_t max_nodes_;
    FlashAccelerator accelerator_;
    // The node of the block charged last; null when the state is in state_
    // and what the block was in last_info_, branch_pending_ and fallthrough_.
    CostedBlock *last_ = nullptr;
    FlashLines state_;
    const BlockInfo *last_info_ = nullptr;
    bool branch_pending_ = false;
    uint32_t fallthrough_ = 0;
    // The link enter() gives when no node leads to the block.
    BlockLink entered_;
    std::deque<CostedBlock> nodes_;  // stable addresses for the links
    std::unordered_map<Key, CostedBlock *, KeyHash> index_;
    std::vector<Edge> edges_ = std::vector<Edge>(kEdges);
};

}  // namespace speedlab

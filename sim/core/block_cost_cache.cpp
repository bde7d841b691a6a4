#include "block_cost_cache.h"

#include <algorithm>
#include <limits>

namespace speedlab {

BlockCostCache::BlockCostCache(bool flash_model, size_t max_nodes)
    : flash_model_(flash_model), max_nodes_(std::min<size_t>(max_nodes, ~0u - 1))
{
    clear();
}

size_t BlockCostCache::KeyHash::operator()(const Key &k) const
{
    uint64_t h = reinterpret_cast<uintptr_t>(k.block);
    h = (h ^ k.in.held_word()) * 0x9E3779B97F4A7C15u;
    h = (h ^ (uint64_t(k.in.prefetch_line) << 32 | k.in.prefetch_wait)) * 0xC2B2AE3D27D4EB4Fu;
    return static_cast<size_t>(h ^ (h >> 29));
}

const BlockLink *BlockCostCache::follow_edge(uint32_t address, uint32_t size)
{
    const Edge &e = edges_[edge_slot(last_, address)];
    if (e.from != last_ || e.link.address != address || e.link.size != size) return nullptr;
    last_ = e.link.to;
    return &e.link;
}

const BlockLink &BlockCostCache::enter(const BlockInfo &b)
{
    uint32_t from = last_;
    bool branch_pending = branch_pending_;
    uint32_t fallthrough = fallthrough_;
    FlashLines in = state_;
    if (from != BlockLink::kNoNode) {
        const Node &before = nodes_[from];
        branch_pending = before.info->ends_with_branch;
        fallthrough = before.info->address + before.info->size;
        in = before.out;
    }
    const uint32_t refill = branch_pending && b.address != fallthrough ? kTakenBranchPenalty : 0;
    if (flash_model_) in.pass(refill);
    if (nodes() >= max_nodes_) {
        // Starting afresh drops the node `from` too: its links are not needed.
        clear();
        from = BlockLink::kNoNode;
    }
    const uint32_t to = node_for(b, in);
    last_ = to;
    const uint32_t cycles = refill + b.cycles + nodes_[to].stall;
    constexpr uint32_t kMost = std::numeric_limits<uint16_t>::max();
    entered_ = {b.address, static_cast<uint16_t>(std::min(b.size, kMost)),
                static_cast<uint16_t>(std::min(b.instructions, kMost)), cycles, to};
    // An endless loop ends the run: it is never followed, so that a block
    // on a known path needs no look for one. Nor is a block larger than a
    // link holds (the emulator's blocks stay far below it): the link
    // entered_ gives then holds its size and count cut short, the caller
    // takes them from the block.
    if (from == BlockLink::kNoNode || b.empty_loop || b.size > kMost || b.instructions > kMost) return entered_;
    // The most recent path first; the older one stays as the second.
    std::array<BlockLink, 2> &next = links_[from].next;
    next[1] = next[0];
    next[0] = entered_;
    edges_[edge_slot(from, b.address)] = {from, entered_};
    return next[0];
}

uint32_t BlockCostCache::node_for(const BlockInfo &b, const FlashLines &in)
{
    const auto found = index_.find(Key{&b, in});
    if (found != index_.end()) return found->second;
    Node n;
    n.info = &b;
    n.out = in;
    n.stall = flash_model_ ? accelerator_.run(b, n.out) : 0;
    const auto id = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(n);
    links_.emplace_back();
    index_.emplace(Key{&b, in}, id);
    return id;
}

void BlockCostCache::clear()
{
    index_.clear();
    nodes_.assign(1, Node{});
    links_.assign(1, Links{});
    std::fill(edges_.begin(), edges_.end(), Edge{});
}

void BlockCostCache::hold_state()
{
    if (last_ == BlockLink::kNoNode) return;
    const Node &n = nodes_[last_];
    state_ = n.out;
    last_info_ = n.info;
    branch_pending_ = n.info->ends_with_branch;
    fallthrough_ = n.info->address + n.info->size;
    last_ = BlockLink::kNoNode;
}

void BlockCostCache::pass(uint32_t cycles)
{
    hold_state();
    if (flash_model_) state_.pass(cycles);
}

void BlockCostCache::set_access_clocks(uint32_t clocks)
{
    if (clocks == accelerator_.access_clocks()) return;
    // What the nodes hold was worked out for the old access time.
    forget_blocks();
    accelerator_.set_access_clocks(clocks);
}

void BlockCostCache::forget_blocks()
{
    hold_state();
    clear();
}

}  // namespace speedlab

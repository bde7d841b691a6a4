#include "block_cost_cache.h"

#include <algorithm>

namespace speedlab {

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
    CostedBlock *from = last_;
    const bool branch_pending = from ? from->info->ends_with_branch : branch_pending_;
    const uint32_t fallthrough = from ? from->info->address + from->info->size : fallthrough_;
    const uint32_t refill = branch_pending && b.address != fallthrough ? kTakenBranchPenalty : 0;
    FlashLines in = from ? from->out : state_;
    if (flash_model_) in.pass(refill);
    if (nodes_.size() >= max_nodes_) {
        // Starting afresh drops the node `from` too: its links are not needed.
        index_.clear();
        nodes_.clear();
        std::fill(edges_.begin(), edges_.end(), Edge{});
        from = nullptr;
    }
    CostedBlock &to = node_for(b, in);
    last_ = &to;
    const BlockLink link{b.address, b.size, refill + b.cycles + to.stall, b.instructions, &to, b.empty_loop};
    if (from == nullptr) {
        entered_ = link;
        return entered_;
    }
    // The most recent path first; the older one stays as the second.
    from->next[1] = from->next[0];
    from->next[0] = link;
    edges_[edge_slot(from, b.address)] = {from, link};
    return from->next[0];
}

CostedBlock &BlockCostCache::node_for(const BlockInfo &b, const FlashLines &in)
{
    const auto found = index_.find(Key{&b, in});
    if (found != index_.end()) return *found->second;
    CostedBlock &n = nodes_.emplace_back();
    n.info = &b;
    n.out = in;
    n.stall = flash_model_ ? accelerator_.run(b, n.out) : 0;
    index_.emplace(Key{&b, in}, &n);
    return n;
}

void BlockCostCache::hold_state()
{
    if (last_ == nullptr) return;
    state_ = last_->out;
    last_info_ = last_->info;
    branch_pending_ = last_info_->ends_with_branch;
    fallthrough_ = last_info_->address + last_info_->size;
    last_ = nullptr;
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
    index_.clear();
    nodes_.clear();
    std::fill(edges_.begin(), edges_.end(), Edge{});
}

}  // namespace speedlab

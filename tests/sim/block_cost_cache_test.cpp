// The cache of the blocks' costs against the rules it caches: along any path
// of blocks, with time passing between them, access times changing and code
// going away, each block costs what the flash accelerator's rules, applied
// afresh to every block, make it cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

#include "core/block_cost_cache.h"
#include "core/cycle_model.h"

namespace speedlab {
namespace {

// The rules applied to each block in turn, with nothing kept.
class PlainCosts {
public:
    explicit PlainCosts(bool flash_model) : flash_model_(flash_model) {}
    uint32_t charge(const BlockInfo &b)
    {
        const uint32_t refill = branch_pending_ && b.address != fallthrough_ ? kTakenBranchPenalty : 0;
        uint32_t stall = 0;
        if (flash_model_) {
            state_.pass(refill);
            stall = accelerator_.run(b, state_);
        }
        branch_pending_ = b.ends_with_branch;
        fallthrough_ = b.address + b.size;
        return refill + b.cycles + stall;
    }
    void pass(uint32_t cycles)
    {
        if (flash_model_) state_.pass(cycles);
    }
    void set_access_clocks(uint32_t clocks) { accelerator_.set_access_clocks(clocks); }
    const FlashLines &state() const { return state_; }

private:
    const bool flash_model_;
    FlashAccelerator accelerator_;
    FlashLines state_;
    bool branch_pending_ = false;
    uint32_t fallthrough_ = 0;
};

// A number below n.
uint32_t below(std::mt19937 &random, uint32_t n) { return static_cast<uint32_t>(random() % n); }

// A block of `halfwords` at `address` in flash, its instructions fetched in
// order, one of them loading a literal from `literal` (0: none).
std::unique_ptr<BlockInfo> block_at(uint32_t address, uint32_t halfwords, bool ends_with_branch, uint32_t literal)
{
    auto b = std::make_unique<BlockInfo>();
    b->address = address;
    b->size = halfwords * 2;
    b->ends_with_branch = ends_with_branch;
    uint32_t last_line = ~0u;
    for (uint32_t i = 0; i < halfwords; ++i) {
        const uint32_t line = (address + 2 * i) / kFlashLineBytes;
        if (line != last_line) b->flash.push_back({line, static_cast<uint16_t>(b->cycles), false});
        last_line = line;
        if (literal != 0 && i == halfwords / 2) {
            b->flash.push_back({literal / kFlashLineBytes, static_cast<uint16_t>(b->cycles), true});
            b->cycles += 2;
        } else {
            b->cycles += 1;
        }
    }
    b->instructions = halfwords;
    return b;
}

// Blocks laid out as code is: most end in a branch, some fall through into
// the next; a few share their start with a shorter block (the debugger's
// single steps end blocks early); some load literals from a pool.
std::vector<std::unique_ptr<BlockInfo>> code_blocks(std::mt19937 &random, uint32_t base)
{
    std::vector<std::unique_ptr<BlockInfo>> blocks;
    uint32_t at = base;
    for (int i = 0; i < 40; ++i) {
        const uint32_t halfwords = 1 + below(random, 12);
        const uint32_t literal = below(random, 3) == 0 ? base + 0x400 + 4 * below(random, 64) : 0;
        blocks.push_back(block_at(at, halfwords, below(random, 4) != 0, literal));
        if (halfwords > 2 && below(random, 8) == 0) blocks.push_back(block_at(at, 1 + halfwords / 2, false, 0));
        // Now and then a gap: the next block does not start where this one ends.
        at += 2 * halfwords + (below(random, 5) == 0 ? 2 * below(random, 40) : 0);
    }
    return blocks;
}

// What the cache went through on a path.
struct CacheLife {
    size_t most_nodes = 0;
    int restarts = 0;  // times it started afresh because it was full
};

// ASSERTs, so `life` is an out parameter.
void expect_costs_as_the_rules_applied_afresh(bool flash_model, size_t max_nodes, CacheLife &life)
{
    std::mt19937 random(1234);
    BlockCostCache cache(flash_model, max_nodes);
    PlainCosts plain(flash_model);
    cache.set_access_clocks(5);
    plain.set_access_clocks(5);
    std::vector<std::unique_ptr<BlockInfo>> blocks = code_blocks(random, 0x1000);
    // Each block goes on to one of three others, often to the same one,
    // so that paths repeat (links followed), diverge (links replaced)
    // and rotate among three (more paths than a block links).
    std::vector<std::array<size_t, 3>> successors(blocks.size());
    for (auto &s : successors) {
        for (size_t &n : s) n = below(random, static_cast<uint32_t>(blocks.size()));
    }
    size_t current = 0;
    for (int step = 0; step < 200000; ++step) {
        const size_t pick = below(random, 8);
        current = pick < 5 ? successors[current][0] : successors[current][pick < 7 ? 1 : 2];
        const BlockInfo &b = *blocks[current];
        const size_t nodes_before = cache.nodes();
        const BlockLink *l = cache.follow(b.address, b.size);
        if (l == nullptr) l = &cache.enter(b);
        ASSERT_EQ(cache.last_block(), &b) << "step " << step;
        ASSERT_EQ(l->instructions, b.instructions);
        ASSERT_EQ(l->cycles, plain.charge(b)) << "step " << step << ", block at " << b.address;
        ASSERT_TRUE(cache.state() == plain.state()) << "step " << step;
        ASSERT_LE(cache.nodes(), max_nodes);
        if (cache.nodes() < nodes_before) ++life.restarts;
        life.most_nodes = std::max(life.most_nodes, cache.nodes());
        // What breaks the chain: skipped polls, FLASHCFG, code gone.
        const uint32_t event = below(random, 1000);
        if (event < 20) {
            const uint32_t cycles_passed = below(random, 12);
            cache.pass(cycles_passed);
            plain.pass(cycles_passed);
        } else if (event < 23) {
            const uint32_t clocks = 1 + below(random, 6);
            cache.set_access_clocks(clocks);
            plain.set_access_clocks(clocks);
        } else if (event < 24) {
            // New code over old: new analyses, perhaps where the old were.
            cache.forget_blocks();
            blocks = code_blocks(random, 0x1000 + 0x10 * below(random, 4));
            successors.resize(blocks.size());
            for (auto &s : successors) {
                for (size_t &n : s) n = below(random, static_cast<uint32_t>(blocks.size()));
            }
            current = 0;
        }
    }
}

TEST(BlockCostCache, CostsEveryBlockAsTheRulesAppliedAfreshDo)
{
    for (const bool flash_model : {true, false}) {
        SCOPED_TRACE(flash_model ? "flash model on" : "flash model off");
        CacheLife life;
        expect_costs_as_the_rules_applied_afresh(flash_model, BlockCostCache::kMaxNodes, life);
        // Blocks found in more than one state each, on average.
        if (flash_model) {
            EXPECT_GT(life.most_nodes, 60u) << "the blocks found too few states to test the cache";
        }
    }
}

TEST(BlockCostCache, StartsAfreshWhenFullAndCostsTheSame)
{
    // Few nodes: the cache fills every few hundred blocks.
    CacheLife life;
    expect_costs_as_the_rules_applied_afresh(true, 64, life);
    EXPECT_GT(life.restarts, 100);
}

}  // namespace
}  // namespace speedlab

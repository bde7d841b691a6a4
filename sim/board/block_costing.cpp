#include "block_costing.h"

#include "board/debug_monitor.h"

namespace speedlab {

using namespace memory_map;

namespace {

// What one block's translation takes of the emulator's code buffer, at
// most: measured, a block takes about 350 bytes and up to 130 bytes per
// cycle of its instructions (loads and stores cost the most; multiple
// transfers in proportion to their registers, as their cycles are); half as
// much again here.
constexpr uint64_t kTranslationBytesPerBlock = 512;
constexpr uint64_t kTranslationBytesPerCycle = 192;

}  // namespace

BlockCosting::BlockCosting(const ElfImage &image, Cpu &cpu, Clock &clock, MemoryBus &bus, RunEnd &end,
                           const BoardOptions &options)
    : image_(image), cpu_(cpu), clock_(clock), bus_(bus), end_(end),
      sram_translation_budget_(options.sram_translation_budget), costs_(options.flash_model)
{
    cycle_model_.set_flash(kFlashBase, kFlashBase + kFlashSize);
}

const BlockLink &BlockCosting::enter(uint32_t address, uint32_t size)
{
    set_aside_ = false;
    return costs_.enter(lookup_block(address, size));
}

void BlockCosting::set_running_block(const BlockInfo *block)
{
    costs_.break_chain();
    set_aside_ = true;
    block_ = block;
}

const BlockInfo &BlockCosting::lookup_block(uint32_t address, uint32_t size)
{
    // Code runs only from flash and SRAM, the memories mapped executable.
    const bool in_sram = address >= kSramBase;
    std::unique_ptr<BlockInfo> &slot = blocks_[address];
    if (slot && slot->size == size) return *slot;
    // Another block at the same place (the debugger's single steps end
    // blocks early): what was kept of the one it replaces goes with it.
    if (slot) costs_.forget_blocks();
    std::vector<uint8_t> code(size);
    bus_.read(address, code.data(), size);
    slot = std::make_unique<BlockInfo>(cycle_model_.analyse(address, code.data(), size));
    if (in_sram) {
        bus_.note_sram_code(address, size);
        charge_sram_translation(*slot);
    }
    return *slot;
}

void BlockCosting::charge_sram_translation(const BlockInfo &b)
{
    // The emulator keeps the translations it dropped until its buffer is
    // full, and then fails: code that keeps rewriting itself ends the run
    // before that.
    sram_translated_bytes_ += kTranslationBytesPerBlock + kTranslationBytesPerCycle * b.cycles;
    if (sram_translated_bytes_ <= sram_translation_budget_) return;
    const SramCodeCounts &c = bus_.sram_code_counts();
    end_.fault_at(b.address, FaultKind::other,
                  "the emulator's buffer for translated code is nearly full: code in SRAM was translated " +
                      std::to_string(c.translations) + " times, " + std::to_string(c.translations_dropped) +
                      " of them dropped by writes over the code (about " +
                      std::to_string(sram_translated_bytes_ >> 20) + " MB of the buffer's 1024); the block at " +
                      describe_code(image_, b.address) +
                      " is not run, and code that rewrites itself this often cannot run on the simulator");
}

void BlockCosting::forget_sram_blocks(const std::vector<CodeSpan> &blocks)
{
    costs_.forget_blocks();
    for (const CodeSpan &b : blocks) forget_sram_block(b.address);
}

void BlockCosting::forget_sram_code()
{
    costs_.forget_blocks();
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        if (it->first >= kSramBase) {
            forget_running(it->second);
            it = blocks_.erase(it);
        } else {
            ++it;
        }
    }
}

void BlockCosting::forget_sram_block(uint32_t address)
{
    const auto it = blocks_.find(address);
    if (it == blocks_.end()) return;
    forget_running(it->second);
    blocks_.erase(it);
}

void BlockCosting::forget_running(std::unique_ptr<BlockInfo> &block)
{
    // A block may write over itself: the rest of it still runs.
    if (block.get() == running_block()) rewritten_block_ = std::move(block);
}

// ---------------------------------------------------------------- divides

void BlockCosting::hook_divides()
{
    // A divide takes as long as its operands say: each one in the image's
    // functions is looked at as it runs (a hook on that instruction alone).
    // Without symbols code is not told from data: every place that could
    // start a divide is hooked.
    if (!image_.has_symbols()) {
        for (const Segment &seg : image_.segments()) {
            for (const Divide &d :
                 cycle_model_.find_divides_anywhere(seg.load_address, seg.bytes.data(), seg.bytes.size())) {
                if (divides_.emplace(d.address, d).second) {
                    cpu_.hook_code(d.address, d.address, &BlockCosting::divide_hook, this);
                }
            }
        }
        return;
    }
    for (const Symbol &f : image_.symbols()) {
        if (!f.is_function || f.size == 0 || f.address + f.size > kFlashBase + kFlashSize) continue;
        std::vector<uint8_t> code(f.size);
        cpu_.read_memory(f.address, code.data(), code.size());
        hook_divides_in(f.address, code.data(), code.size());
    }
}

void BlockCosting::hook_divides_in(uint32_t address, const void *code, size_t n)
{
    for (const Divide &d : cycle_model_.find_divides(address, static_cast<const uint8_t *>(code), n)) {
        if (divides_.emplace(d.address, d).second) {
            cpu_.hook_code(d.address, d.address, &BlockCosting::divide_hook, this);
        }
    }
}

void BlockCosting::on_divide(uint32_t address)
{
    // A divide the debugger halts the core before is counted when it runs.
    if (debug_ != nullptr && debug_->halts_before(address)) return;
    const auto it = divides_.find(address);
    if (it == divides_.end()) return;
    const Divide &d = it->second;
    const uint32_t cycles = divide_cycles(cpu_.reg(d.dividend_reg), cpu_.reg(d.divisor_reg), d.is_signed);
    clock_.advance(cycles - kDivideMinimum);
}

// Called from the emulator's C code: nothing may unwind through it. An
// exception ends the run as a fault instead.
void BlockCosting::divide_hook(uc_engine *, uint64_t address, uint32_t, void *user)
{
    auto *costing = static_cast<BlockCosting *>(user);
    try {
        costing->on_divide(static_cast<uint32_t>(address));
    } catch (const std::exception &e) {
        costing->end_.callback_failed(costing->running_address(), e);
    }
}

}  // namespace speedlab

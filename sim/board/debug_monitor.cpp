#include "debug_monitor.h"

#include <algorithm>

namespace speedlab {

namespace {

// The board maps nothing but flash and SRAM executable.
using memory_map::kFlashBase;
using memory_map::kFlashSize;
// How often a running core asks for a debugger's interrupt: a few hundred
// microseconds of emulation.
constexpr unsigned kPollBlocks = 4096;

// Both ranges are half-open, so neighbours do not overlap: a 4-byte store at 0x10000000 misses a
// watch that starts at 0x10000004, but hits one that starts at 0x10000003.
bool overlaps(uint32_t a, uint32_t a_len, uint32_t b, uint32_t b_len) { return a < b + b_len && b < a + a_len; }

}  // namespace

DebugMonitor::DebugMonitor(Board &board) : board_(board), target_(board) { target_.attach_debugger(this); }

DebugMonitor::~DebugMonitor()
{
    remove_all();
    target_.attach_debugger(nullptr);
}

// ---------------------------------------------------------------- running

DebugMonitor::Halt DebugMonitor::resume() { return run(); }

DebugMonitor::Halt DebugMonitor::step()
{
    // A hook on every instruction of the memories code runs from halts the
    // core before the second. (Unicorn's own count of instructions would do
    // as much, but taking its counting hook out again for the next resume
    // clears every translation and the whole translation buffer, which then
    // takes a second and a gigabyte to come back.) The blocks translated
    // with the hook are translated afresh without it once it is gone.
    const Sram &sram = target_.sram();
    const uc_hook in_flash =
        target_.hook_code_range(kFlashBase, kFlashBase + kFlashSize - 1, &DebugMonitor::step_hook, this);
    const uc_hook in_sram =
        target_.hook_code_range(sram.base(), sram.base() + sram.size() - 1, &DebugMonitor::step_hook, this);
    stepping_ = true;
    step_began_ = false;
    Halt h = run();
    stepping_ = false;
    target_.remove_hook(in_flash);
    target_.remove_hook(in_sram);
    target_.drop_translations(kFlashBase, kFlashBase + kFlashSize);
    target_.drop_translations(sram.base(), sram.base() + sram.size());
    return h;
}

DebugMonitor::Halt DebugMonitor::run()
{
    Halt h;
    if (target_.ended()) {
        h.kind = HaltKind::ended;
        h.result = status();
        h.pc = h.result.pc;
        return h;
    }
    halted_ = false;
    halted_at_entry_ = false;
    watch_fired_ = false;
    recent_next_ = recent_count_ = 0;
    resume_pc_ = target_.core_register(UC_ARM_REG_PC);
    // The client resumes from a breakpoint it has just been told about: the
    // instruction there runs before that breakpoint can halt the core again.
    pass_breakpoint_at_resume_ = breakpoints_.count(resume_pc_) != 0;
    const DebugTarget::Resumed resumed = target_.resume_core(resume_pc_);
    h.result = with_running_time(resumed.result);
    halt_requested_ = false;
    if (resumed.halted_in_wait) {
        h.kind = HaltKind::requested;
        h.pc = resume_pc_;
        return h;
    }
    if (target_.ended()) {
        h.kind = HaltKind::ended;
        h.pc = h.result.pc;
        resume_rest_ = {};
        return h;
    }
    // Stopped from a hook, the emulator need not have brought PC up to the
    // instruction it stopped before: at a block's entry it still holds
    // where an earlier block of a chain of translated blocks began. The
    // hook knew the address.
    if (halted_) set_core_register(UC_ARM_REG_PC, halt_pc_);
    h.pc = target_.core_register(UC_ARM_REG_PC);
    // Halted inside the block counted last: its cycles are not to be
    // counted again when the core goes on from here. Halted at a block's
    // entry, before it was counted: it is counted when it runs.
    resume_rest_ = {};
    if (!halted_at_entry_ && counted_.valid && h.pc >= counted_.begin && h.pc < counted_.end) {
        resume_rest_ = {true, h.pc, counted_.end};
    }
    if (watch_fired_) {
        h.kind = HaltKind::watch;
        h.watch_access = fired_access_;
        h.watch_address = fired_address_;
    } else {
        h.kind = halted_ ? halt_kind_ : HaltKind::requested;
    }
    watch_fired_ = false;
    return h;
}

RunResult DebugMonitor::status() const
{
    RunResult r = target_.outcome();
    r.wall_seconds = running_wall_seconds_;
    return r;
}

RunResult DebugMonitor::with_running_time(RunResult r)
{
    // The board times the stretch since this resume.
    running_wall_seconds_ += r.wall_seconds;
    r.wall_seconds = running_wall_seconds_;
    return r;
}

void DebugMonitor::halt_here(HaltKind kind, uint32_t pc)
{
    if (halted_) return;
    halted_ = true;
    halt_kind_ = kind;
    halt_pc_ = pc;
    target_.halt_core();
}

bool DebugMonitor::on_block_entry(uint32_t address, uint32_t size)
{
    if (resume_rest_.valid) {
        const bool rest = address == resume_rest_.begin && address + size == resume_rest_.end;
        resume_rest_ = {};
        if (rest) return true;
    }
    if (poll_ && ++blocks_since_poll_ >= kPollBlocks) {
        blocks_since_poll_ = 0;
        poll_();
    }
    if (watch_fired_ || halt_requested_) {
        halted_at_entry_ = true;
        halt_here(watch_fired_ ? HaltKind::watch : HaltKind::requested, address);
        return true;
    }
    counted_ = {true, address, address + size};
    return false;
}

// ---------------------------------------------------------------- breakpoints and watches

bool DebugMonitor::add_breakpoint(uint32_t address)
{
    address &= ~1u;
    if (!in_region(RegionKind::flash, address, 2)) return false;
    if (breakpoints_.count(address)) return true;
    breakpoints_[address] = target_.hook_code_range(address, address, &DebugMonitor::breakpoint_hook, this);
    return true;
}

bool DebugMonitor::remove_breakpoint(uint32_t address)
{
    address &= ~1u;
    const auto it = breakpoints_.find(address);
    if (it == breakpoints_.end()) return in_region(RegionKind::flash, address, 2);
    target_.remove_hook(it->second);
    breakpoints_.erase(it);
    // The blocks around it stop paying for the hook.
    target_.drop_translations(address, address + 2);
    return true;
}

bool DebugMonitor::add_watch(Access access, uint32_t address, uint32_t length)
{
    if (length == 0 || !in_region(RegionKind::sram, address, length)) return false;
    Watch w{access, address, length, 0};
    if (access != Access::write) {
        w.load_hook = target_.hook_reads_range(address, address + length - 1, &DebugMonitor::load_hook, this);
    }
    if (watches_.empty()) {
        instruction_hook_ =
            target_.hook_code_range(kFlashBase, kFlashBase + kFlashSize - 1, &DebugMonitor::instruction_hook, this);
    }
    watches_.push_back(w);
    return true;
}

bool DebugMonitor::remove_watch(Access access, uint32_t address, uint32_t length)
{
    const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch &w) {
        return w.access == access && w.address == address && w.length == length;
    });
    if (it == watches_.end()) return in_region(RegionKind::sram, address, length);
    if (it->load_hook) target_.remove_hook(it->load_hook);
    watches_.erase(it);
    if (watches_.empty()) {
        target_.remove_hook(instruction_hook_);
        instruction_hook_ = 0;
        target_.drop_translations(kFlashBase, kFlashBase + kFlashSize);
    }
    return true;
}

void DebugMonitor::remove_all()
{
    while (!breakpoints_.empty()) remove_breakpoint(breakpoints_.begin()->first);
    // Among equal watches the first is removed, not the last, but the list still shrinks by one
    // each time, so the loop ends.
    while (!watches_.empty()) {
        const Watch w = watches_.back();
        remove_watch(w.access, w.address, w.length);
    }
}

void DebugMonitor::note_store(uint32_t address, unsigned size) { note_access(Access::write, address, size); }

void DebugMonitor::note_load(uint32_t address, int size)
{
    note_access(Access::read, address, static_cast<uint32_t>(size));
}

void DebugMonitor::note_access(Access access, uint32_t address, uint32_t size)
{
    // The first hit is kept until run() has reported it; further accesses before the halt do not
    // replace it.
    if (watch_fired_) return;
    // A read watch ignores stores, a write watch loads; an access watch takes both.
    const Access ignored = access == Access::write ? Access::read : Access::write;
    for (const Watch &w : watches_) {
        if (w.access != ignored && overlaps(address, size, w.address, w.length)) {
            watch_fired_ = true;
            fired_access_ = w.access;
            // The start of the watched range, not the accessed address: a store to 0x10000006
            // under a watch of 8 bytes at 0x10000000 reports 0x10000000.
            fired_address_ = w.address;
            return;
        }
    }
}

bool DebugMonitor::halts_before(uint32_t address) const
{
    return breaks_at(address) || step_ends_at(address) || watch_halts_at(address);
}

bool DebugMonitor::breaks_at(uint32_t address) const
{
    return breakpoints_.count(address) != 0 && !(pass_breakpoint_at_resume_ && address == resume_pc_);
}

bool DebugMonitor::step_ends_at(uint32_t address) const
{
    // The first instruction is the one to run, the next one halts the core.
    return stepping_ && step_began_ && !among_conditional_instructions(address);
}

bool DebugMonitor::watch_halts_at(uint32_t address) const
{
    // The instruction after the watched access; this one has not run.
    return watch_fired_ && in_region(RegionKind::flash, address, 2) && !among_conditional_instructions(address);
}

void DebugMonitor::on_breakpoint(uint32_t address)
{
    const bool halt = breaks_at(address);
    pass_breakpoint_at_resume_ = false;
    if (halt) halt_here(HaltKind::breakpoint, address);
}

void DebugMonitor::on_instruction(uint32_t address)
{
    if (watch_halts_at(address)) {
        halt_here(HaltKind::watch, address);
        return;
    }
    note_instruction(address);
}

void DebugMonitor::on_step(uint32_t address)
{
    if (!stepping_) return;
    if (step_ends_at(address)) {
        halt_here(HaltKind::step, address);
        return;
    }
    step_began_ = true;
    note_instruction(address);
}

bool DebugMonitor::among_conditional_instructions(uint32_t address) const
{
    // The IT instruction is one of the last few hooked: the emulator hooks
    // every instruction but those whose condition fails.
    for (size_t i = 0; i < recent_count_; ++i) {
        const uint32_t it = recent_[i];
        if (it >= address) continue;
        uint16_t first = 0;
        target_.read_memory(it, &first, sizeof first);
        // IT is 0xbf with a mask that is not 0 (0xbf00 and the like are hints).
        if ((first & 0xff00u) != 0xbf00u || (first & 0xfu) == 0) continue;
        // The mask's lowest set bit ends the block: one to four instructions.
        const unsigned mask = first & 0xfu;
        const unsigned count = mask & 1u ? 4 : mask & 2u ? 3 : mask & 4u ? 2 : 1;
        uint32_t end = it + 2;
        for (unsigned n = 0; n < count; ++n) {
            uint16_t half = 0;
            target_.read_memory(end, &half, sizeof half);
            // A first halfword of 0b11101, 0b11110 or 0b11111 starts a 32-bit one.
            end += (half >> 11) >= 0x1du ? 4u : 2u;
        }
        if (address < end) return true;
    }
    return false;
}

void DebugMonitor::step_hook(uc_engine *, uint64_t address, uint32_t, void *user)
{
    static_cast<DebugMonitor *>(user)->on_step(static_cast<uint32_t>(address));
}

void DebugMonitor::instruction_hook(uc_engine *, uint64_t address, uint32_t, void *user)
{
    static_cast<DebugMonitor *>(user)->on_instruction(static_cast<uint32_t>(address));
}

void DebugMonitor::breakpoint_hook(uc_engine *, uint64_t address, uint32_t, void *user)
{
    static_cast<DebugMonitor *>(user)->on_breakpoint(static_cast<uint32_t>(address));
}

void DebugMonitor::load_hook(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t, void *user)
{
    static_cast<DebugMonitor *>(user)->note_load(static_cast<uint32_t>(address), size);
}

// ---------------------------------------------------------------- registers and memory

std::vector<DebugMonitor::Region> DebugMonitor::regions() const
{
    std::vector<Region> r{{RegionKind::flash, kFlashBase, kFlashSize, "flash"},
                          {RegionKind::sram, target_.sram().base(), target_.sram().size(), "SRAM"}};
    for (const Peripheral *p : target_.peripherals()) {
        r.push_back({RegionKind::peripheral, p->base(), p->size(), p->name()});
    }
    std::sort(r.begin(), r.end(), [](const Region &a, const Region &b) { return a.base < b.base; });
    return r;
}

bool DebugMonitor::in_region(RegionKind kind, uint32_t address, size_t n) const
{
    if (kind == RegionKind::flash) {
        return address >= kFlashBase && address - kFlashBase <= kFlashSize && n <= kFlashSize - (address - kFlashBase);
    }
    if (kind == RegionKind::sram) return target_.sram().contains(address, n);
    return peripheral_for(address, n) != nullptr;
}

const Peripheral *DebugMonitor::peripheral_for(uint32_t address, size_t n) const
{
    for (const Peripheral *p : target_.peripherals()) {
        const uint32_t offset = address - p->base();
        if (address >= p->base() && offset < p->size()) return n <= p->size() - offset ? p : nullptr;
    }
    return nullptr;
}

bool DebugMonitor::read_memory(uint32_t address, uint8_t *out, size_t n) const
{
    if (n == 0) return true;
    if (in_region(RegionKind::sram, address, n) || in_region(RegionKind::flash, address, n)) {
        target_.read_memory(address, out, n);
        return true;
    }
    const Peripheral *p = peripheral_for(address, n);
    if (p == nullptr) return false;
    // Registers sit on word boundaries: each word once, through the model's
    // read without side effects, as the bus would return it now.
    for (size_t i = 0; i < n;) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        const uint32_t word = Scheduler::visible_value(*p, (a - p->base()) & ~3u, 4);
        for (uint32_t byte = a & 3u; byte < 4 && i < n; ++byte, ++i) {
            out[i] = static_cast<uint8_t>(word >> (8 * byte));
        }
    }
    return true;
}

bool DebugMonitor::write_memory(uint32_t address, const uint8_t *in, size_t n)
{
    if (n == 0) return true;
    if (in_region(RegionKind::sram, address, n)) {
        target_.write_memory(address, in, n);
        return true;
    }
    const Peripheral *p = peripheral_for(address, n);
    if (p == nullptr || !(n == 1 || n == 2 || n == 4) || address % n != 0) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < n; ++i) value |= static_cast<uint32_t>(in[i]) << (8 * i);
    target_.write_register(address, value, static_cast<unsigned>(n));
    return true;
}

}  // namespace speedlab

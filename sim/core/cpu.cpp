#include "cpu.h"

#include <algorithm>
#include <cstring>

namespace speedlab {

Cpu::Cpu()
{
    // UC_MODE_MCLASS would give a Cortex-M33 whatever model is asked for
    // afterwards; Thumb mode with the M4 model selected before any mapping is
    // a real M4 (no v8-M instructions).
    uc_engine *uc = nullptr;
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open the Arm core");
    engine_.reset(uc);
    uc_ = uc;
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "select the Cortex-M4 model");
    int model = -1;
    check(uc_ctl_get_cpu_model(uc_, &model), "read the core model");
    if (model != UC_CPU_ARM_CORTEX_M4) {
        throw CpuError("the emulator gave core model " + std::to_string(model) + " instead of a Cortex-M4");
    }
    // Stops are the exits a run asks for (none for a whole run, whose hooks
    // end it), not the until address of uc_emu_start.
    check(uc_ctl_exits_enable(uc_), "enable exits");
}

Cpu::~Cpu()
{
    for (uc_hook h : hooks_) uc_hook_del(uc_, h);
}

void Cpu::check(uc_err err, const char *what) const
{
    if (err != UC_ERR_OK) throw CpuError(std::string("cannot ") + what + ": " + uc_strerror(err));
}

void Cpu::map_memory(uint32_t address, uint32_t size, uint32_t perms)
{
    check(uc_mem_map(uc_, address, size, perms), "map memory");
}

void Cpu::map_host_memory_read_only(uint32_t address, uint32_t size, void *host)
{
    // Mapped read-only from the start, Unicorn 2.0.1 lets a store that a
    // hook accepted through to the memory all the same, by its slow path
    // for stores to RAM. Made read-only afterwards, the region is marked so,
    // and a store a hook accepted is dropped.
    check(uc_mem_map_ptr(uc_, address, size, UC_PROT_ALL, host), "map memory");
    check(uc_mem_protect(uc_, address, size, UC_PROT_READ | UC_PROT_EXEC), "make memory read-only");
}

void Cpu::map_mmio(uint32_t address, uint32_t size, uc_cb_mmio_read_t read, uc_cb_mmio_write_t write, void *user)
{
    check(uc_mmio_map(uc_, address, size, read, user, write, user), "map a peripheral");
}

void Cpu::write_memory(uint32_t address, const void *data, size_t size)
{
    check(uc_mem_write(uc_, address, data, size), "write memory");
}

void Cpu::read_memory(uint32_t address, void *data, size_t size) const
{
    check(uc_mem_read(uc_, address, data, size), "read memory");
}

uint32_t Cpu::read_word(uint32_t address) const
{
    uint32_t w = 0;
    read_memory(address, &w, sizeof w);
    return w;
}

uint32_t Cpu::reg(int id) const
{
    uint32_t v = 0;
    check(uc_reg_read(uc_, id, &v), "read a register");
    return v;
}

void Cpu::set_reg(int id, uint32_t value) { check(uc_reg_write(uc_, id, &value), "write a register"); }

uint64_t Cpu::reg_double_bits(int d_index) const
{
    uint64_t bits = 0;
    check(uc_reg_read(uc_, UC_ARM_REG_D0 + d_index, &bits), "read an FP register");
    return bits;
}

void Cpu::set_reg_double_bits(int d_index, uint64_t bits)
{
    check(uc_reg_write(uc_, UC_ARM_REG_D0 + d_index, &bits), "write an FP register");
}

double Cpu::reg_double(int d_index) const
{
    const uint64_t bits = reg_double_bits(d_index);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

void Cpu::set_reg_double(int d_index, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    set_reg_double_bits(d_index, bits);
}

void Cpu::hook_blocks(uc_cb_hookcode_t callback, void *user)
{
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(callback), user, 1, 0), "hook blocks");
    hooks_.push_back(h);
}

uc_hook Cpu::hook_code(uint32_t begin, uint32_t end, uc_cb_hookcode_t callback, void *user)
{
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(callback), user, begin, end), "hook code");
    hooks_.push_back(h);
    return h;
}

void Cpu::hook_invalid_memory(uc_cb_eventmem_t callback, void *user)
{
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(callback), user, 1, 0),
          "hook invalid memory accesses");
    hooks_.push_back(h);
}

void Cpu::hook_protected_writes(uint32_t begin, uint32_t end, uc_cb_eventmem_t callback, void *user)
{
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(callback), user, begin, end),
          "hook stores to read-only memory");
    hooks_.push_back(h);
}

void Cpu::hook_interrupts(uc_cb_hookintr_t callback, void *user)
{
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(callback), user, 1, 0), "hook exceptions");
    hooks_.push_back(h);
}

uc_hook Cpu::hook_code_range(uint32_t begin, uint32_t end, uc_cb_hookcode_t callback, void *user)
{
    const uc_hook h = hook_code(begin, end, callback, user);
    drop_translations(begin, end + 1);
    return h;
}

uc_hook Cpu::hook_reads_range(uint32_t begin, uint32_t end, uc_cb_hookmem_t callback, void *user)
{
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(callback), user, begin, end), "hook loads");
    hooks_.push_back(h);
    return h;
}

uc_hook Cpu::hook_loaded_values(uint32_t begin, uint32_t end, uc_cb_hookmem_t callback, void *user)
{
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ_AFTER, reinterpret_cast<void *>(callback), user, begin, end),
          "hook loaded values");
    hooks_.push_back(h);
    return h;
}

void Cpu::remove_hook(uc_hook hook)
{
    const auto it = std::find(hooks_.begin(), hooks_.end(), hook);
    if (it == hooks_.end()) return;
    hooks_.erase(it);
    check(uc_hook_del(uc_, hook), "remove a hook");
}

void Cpu::drop_translations(uint32_t begin, uint32_t end)
{
    check(uc_ctl_remove_cache(uc_, begin, end), "drop translated code");
}

uc_err Cpu::run(uint32_t pc) { return uc_emu_start(uc_, pc | 1u, 0, 0, 0); }

uc_err Cpu::run_until(uint32_t pc, uint32_t until)
{
    // The emulator looks for exits when it translates code: blocks kept
    // from an earlier run know nothing of this one's exit, and blocks made
    // for it must not stop a later run. Translate the code around the exit
    // afresh on both sides.
    uint64_t exit = until & ~1u;
    check(uc_ctl_set_exits(uc_, &exit, 1), "set the stop address");
    check(uc_ctl_remove_cache(uc_, exit, exit + 2), "drop code translated before the stop was set");
    const uc_err err = uc_emu_start(uc_, pc | 1u, 0, 0, 0);
    check(uc_ctl_set_exits(uc_, nullptr, 0), "clear the stop address");
    check(uc_ctl_remove_cache(uc_, exit, exit + 2), "drop code translated for the stop");
    return err;
}

void Cpu::stop() { uc_emu_stop(uc_); }

}  // namespace speedlab

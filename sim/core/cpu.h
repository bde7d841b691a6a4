// The Cortex-M4 core: Unicorn's Arm model behind a small owner of the engine.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace speedlab {

class CpuError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Cpu {
public:
    // Opens a Cortex-M4 (Thumb only, M profile) and checks that it is one.
    Cpu();
    ~Cpu();
    Cpu(const Cpu &) = delete;
    Cpu &operator=(const Cpu &) = delete;

    void map_memory(uint32_t address, uint32_t size, uint32_t perms);
    // Memory the caller owns (size bytes at host) that the core may read
    // and execute but not write: every store is refused and goes to the
    // hooks of hook_protected_writes, and is dropped unless one of them
    // stores it into host.
    void map_host_memory_read_only(uint32_t address, uint32_t size, void *host);
    void map_mmio(uint32_t address, uint32_t size, uc_cb_mmio_read_t read, uc_cb_mmio_write_t write, void *user);
    void write_memory(uint32_t address, const void *data, size_t size);
    void read_memory(uint32_t address, void *data, size_t size) const;
    uint32_t read_word(uint32_t address) const;

    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t value);
    double reg_double(int d_index) const;  // d0..d15
    void set_reg_double(int d_index, double value);
    // The same registers as their bits (for a debugger: any NaN as it is).
    uint64_t reg_double_bits(int d_index) const;
    void set_reg_double_bits(int d_index, uint64_t bits);

    // Hooks over the whole address space; the callback's user data is `user`.
    void hook_blocks(uc_cb_hookcode_t callback, void *user);
    // Called before each instruction in [begin, end] runs, in code
    // translated from now on.
    uc_hook hook_code(uint32_t begin, uint32_t end, uc_cb_hookcode_t callback, void *user);
    void hook_invalid_memory(uc_cb_eventmem_t callback, void *user);
    // Stores to read-only memory in [begin, end]. Hooks are asked in the
    // order they were added, the first that returns true takes the store:
    // add this one before hook_invalid_memory.
    void hook_protected_writes(uint32_t begin, uint32_t end, uc_cb_eventmem_t callback, void *user);
    void hook_interrupts(uc_cb_hookintr_t callback, void *user);
    // A hook on the instructions in [begin, end] or on loads from [begin,
    // end] (inclusive); only code translated afterwards calls it, so the
    // code there is translated afresh. Removed with remove_hook().
    uc_hook hook_code_range(uint32_t begin, uint32_t end, uc_cb_hookcode_t callback, void *user);
    uc_hook hook_reads_range(uint32_t begin, uint32_t end, uc_cb_hookmem_t callback, void *user);
    // Loads from [begin, end] once done, with the value loaded (for a record
    // of what the program read; every load translated afterwards pays for it).
    uc_hook hook_loaded_values(uint32_t begin, uint32_t end, uc_cb_hookmem_t callback, void *user);
    void remove_hook(uc_hook hook);
    // Drops the translations of the code in [begin, end), after it changed
    // or to bring new hooks into it.
    void drop_translations(uint32_t begin, uint32_t end);

    // Runs from the Thumb address `pc` until stop() is called from a hook or
    // the core reports an error (returned).
    uc_err run(uint32_t pc);
    // Runs until PC reaches `until` (used to call one function).
    uc_err run_until(uint32_t pc, uint32_t until);
    void stop();

private:
    void check(uc_err err, const char *what) const;

    struct Closer {
        void operator()(uc_engine *uc) const { uc_close(uc); }
    };
    // Owned from uc_open on, so that a failing set-up step closes it too.
    std::unique_ptr<uc_engine, Closer> engine_;
    uc_engine *uc_ = nullptr;  // engine_.get(), for the calls
    std::vector<uc_hook> hooks_;
};

}  // namespace speedlab

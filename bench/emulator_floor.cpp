/*
 * Runs the capture script once on the full board, with hooks that log the loads from its register
 * blocks and count the blocks entered, then executes the image again on a bare core that is fed
 * from that log. The log is consumed strictly in order, so the replay has no notion of time or
 * peripherals. It ends when the core enters the recorded final pc, meets an error or asks for more
 * reads than were logged. The caller compares the two results to know whether the replay is valid.
 */
#include "emulator_floor.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "board/board.h"
#include "board/startup_checks.h"
#include "core/cpu.h"
#include "core/sram.h"
#include "link/scripted_host.h"

namespace speedlab::emulator_floor {

namespace {

using namespace memory_map;

struct Recorder {
    RecordedRun *run;
};

void record_read(uc_engine *, uc_mem_type, uint64_t address, int, int64_t value, void *user)
{
    // Going through uint64_t keeps just the low 32 bits, so a sign-extended -1 is logged as
    // 0xFFFFFFFF.
    static_cast<Recorder *>(user)->run->reads.push_back(
        {static_cast<uint32_t>(address), static_cast<uint32_t>(static_cast<uint64_t>(value))});
}

void count_block(uc_engine *, uint64_t, uint32_t, void *user) { ++*static_cast<uint64_t *>(user); }

// The bare core: flash, SRAM and the register ranges, nothing modelled.
class Replay {
public:
    Replay(const ElfImage &image, const RecordedRun &run) : run_(run), sram_(kSramBase, kSramSize, kSramPattern)
    {
        cpu_.map_memory(kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
        const std::vector<uint8_t> erased(kFlashSize, 0xFF);
        cpu_.write_memory(kFlashBase, erased.data(), erased.size());
        cpu_.map_host_memory_read_only(kSramBase, kSramSize, sram_.host());
        cpu_.hook_protected_writes(kSramBase, kSramBase + kSramSize - 1, &Replay::store_hook, this);
        for (const auto &[base, size] : run.register_blocks) {
            // Each Slot is on the heap because its address is the callback's user pointer, which
            // must survive growth of the vector.
            slots_.push_back(std::make_unique<Slot>(Slot{this, base}));
            cpu_.map_mmio(base, size, &Replay::register_read, &Replay::register_write, slots_.back().get());
        }
        cpu_.hook_blocks(&Replay::block_hook, this);
        StartupChecks::paint(sram_);
        for (const Segment &seg : image.segments()) {
            cpu_.write_memory(seg.load_address, seg.bytes.data(), seg.bytes.size());
        }
        // The vector table's first word is the initial stack pointer, so the segments must be in
        // place before it is read.
        cpu_.set_reg(UC_ARM_REG_SP, cpu_.read_word(0x0));
    }

    ReplayResult run()
    {
        const uc_err err = cpu_.run(cpu_.read_word(0x4));
        if (err != UC_ERR_OK) result_.error = uc_strerror(err);
        result_.reads = next_;
        return result_;
    }

private:
    struct Slot {
        Replay *replay;
        uint32_t base;
    };

    static void block_hook(uc_engine *, uint64_t address, uint32_t, void *user)
    {
        auto *r = static_cast<Replay *>(user);
        // Tested before counting, so the block at end_pc is not in the total.
        if (address == r->run_.end_pc) {
            r->cpu_.stop();
            return;
        }
        ++r->result_.blocks;
    }

    static bool store_hook(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t value, void *user)
    {
        // The store as the board's bus makes it: aligned, of its width.
        auto *r = static_cast<Replay *>(user);
        const auto offset = static_cast<uint32_t>(address - kSramBase);
        const auto n = static_cast<uint32_t>(size);
        // For power-of-two widths the mask finds misalignment: a 4-byte store at offset 6 gives 6
        // & 3 = 2 and is dropped. Checking the offset first keeps the subtraction from wrapping.
        if ((offset & (n - 1)) != 0 || offset >= kSramSize || kSramSize - offset < n) return true;
        std::memcpy(r->sram_.host() + offset, &value, n);
        return true;
    }

    static uint64_t register_read(uc_engine *, uint64_t offset, unsigned, void *user)
    {
        auto *slot = static_cast<Slot *>(user);
        Replay &r = *slot->replay;
        // An exhausted log counts as a mismatch, so same_as() fails even though the core stops
        // without an error.
        if (r.next_ >= r.run_.reads.size()) {
            ++r.result_.mismatched_reads;
            r.cpu_.stop();
            return 0;
        }
        const RegisterRead &read = r.run_.reads[r.next_++];
        // A wrong address is counted but still consumes the entry, and the replay goes on.
        if (read.address != slot->base + offset) ++r.result_.mismatched_reads;
        return read.value;
    }

    static void register_write(uc_engine *, uint64_t, unsigned, uint64_t, void *) {}

    const RecordedRun &run_;
    Cpu cpu_;
    Sram sram_;
    std::vector<std::unique_ptr<Slot>> slots_;
    size_t next_ = 0;
    ReplayResult result_;
};

}  // namespace

RecordedRun record_capture(const ElfImage &image, const BoardOptions &options)
{
    RecordedRun run;
    // The hooks keep pointers into run and recorder, so both are declared before the board and
    // outlive it.
    Recorder recorder{&run};
    Board board(image, options);
    board.set_host(std::make_unique<ScriptedHost>(capture_script()));
    const Peripheral *blocks[] = {&board.syscon(), &board.iocon(), &board.scb(),  &board.timer0(),
                                  &board.pwm1(),   &board.qei(),   &board.uart0()};
    for (const Peripheral *p : blocks) {
        run.register_blocks.emplace_back(p->base(), p->size());
        board.cpu().hook_loaded_values(p->base(), p->base() + p->size() - 1, &record_read, &recorder);
    }
    board.cpu().hook_blocks(&count_block, &run.blocks);
    const RunResult result = board.run();
    // Only an idle end yields a pc at which the replay can stop.
    if (result.reason != StopReason::idle) {
        throw std::runtime_error("the recorded run did not end idle: " + result.message);
    }
    run.end_pc = result.pc;
    return run;
}

ReplayResult replay(const ElfImage &image, const RecordedRun &run) { return Replay(image, run).run(); }

}  // namespace speedlab::emulator_floor

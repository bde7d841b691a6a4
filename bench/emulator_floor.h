// The emulator floor of a run: the same guest execution replayed on the bare
// core, with every model removed and only a block hook kept, so that what
// the simulator's own code costs can be told apart from what the emulator
// costs, as a ratio that holds on a loaded machine as well as on an idle one.
//
// A recorded run keeps every value the firmware read from a register, in
// order. The replay maps flash, SRAM (read-only with the store hook, as the
// board maps it) and the peripherals' address ranges, the latter answered
// from that table: the firmware, given the same values, executes the same
// instructions. Writes to registers are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/board_options.h"
#include "common/elf_image.h"

namespace speedlab::emulator_floor {

struct RegisterRead {
    uint32_t address;
    uint32_t value;
};

struct RecordedRun {
    std::vector<RegisterRead> reads;
    uint64_t blocks = 0;  // blocks the core entered before the endless loop
    uint32_t end_pc = 0;  // the endless loop the firmware idled in
    // Address ranges of the board's register blocks: [base, base + size).
    std::vector<std::pair<uint32_t, uint32_t>> register_blocks;
};

// Runs the capture script on the board with `options`, recording what the
// firmware read. Throws if the run does not end idle.
RecordedRun record_capture(const ElfImage &image, const BoardOptions &options);

struct ReplayResult {
    uint64_t blocks = 0;
    size_t reads = 0;
    size_t mismatched_reads = 0;  // at another address than the recorded read
    std::string error;            // the core's, if it stopped on one
    // The replay executed what the run did.
    bool same_as(const RecordedRun &run) const
    {
        return error.empty() && mismatched_reads == 0 && reads == run.reads.size() && blocks == run.blocks;
    }
};

// Replays the run's guest execution on a fresh core.
ReplayResult replay(const ElfImage &image, const RecordedRun &run);

}  // namespace speedlab::emulator_floor

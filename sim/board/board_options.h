// What a board is asked to run, and the ways a run ends: shared by the board
// and the parts it is made of.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plant/bench.h"
#include "plant/plant.h"

namespace speedlab {

// Where the boot ROM's Go command sends the core: an address, with the
// ROM's own stack pointer and SRAM as the ROM left it (what the host wrote
// there included).
struct RomStart {
    uint32_t pc = 0;
    uint32_t sp = 0;
    std::vector<uint8_t> sram;
};

struct BoardOptions {
    plant::PlantConfig plant = plant::default_plant_config();
    // The bench the board drives; empty: the simulator's plant, from `plant`.
    plant::BenchMaker make_bench;
    double host_baud = 9600.0;
    bool fast_forward = true;
    // Flash wait states as the flash accelerator would make them (see
    // core/cycle_model.h); off: flash at zero wait states.
    bool flash_model = true;
    bool trace_mmio = false;
    double max_seconds = 60.0;
    // Virtual time paced to the wall clock.
    bool realtime = false;
    // Polled while running; true ends the run (Ctrl-C).
    std::function<bool()> interrupted;
    // Set: the core starts where the boot ROM's Go sent it instead of at
    // the reset vector (the vector checksum is then not the ROM's concern).
    std::optional<RomStart> rom_start;
    // Of the emulator's buffer for translated code (1 GB, which it does not
    // survive filling), what code translated from SRAM may take, as the
    // board estimates it; past that the run ends as a fault. Code in flash
    // is translated once; code in SRAM again each time it is written over.
    uint64_t sram_translation_budget = uint64_t(640) << 20;
};

enum class StopReason {
    idle,             // the firmware sits in an endless empty loop
    waiting_forever,  // it polls a register that nothing will ever change
    fault,            // an access, instruction or set-up a board would not survive
    time_limit,
    stop_condition,  // a caller's stop point was reached
    interrupted,
};

std::string to_string(StopReason reason);

}  // namespace speedlab

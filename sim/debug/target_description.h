// What the server tells GDB about the core and the board: the registers of
// a Cortex-M4 with FPv4-SP in the order of the 'g' packet, their target
// description, and the memory map.
#pragma once

#include <string>
#include <vector>

#include "board/debug_monitor.h"

namespace speedlab::debug {

struct RegisterSlot {
    const char *name;
    unsigned bits;
    int unicorn_id;  // UC_ARM_REG_*; for the d registers, the first one plus the index
    bool is_double;
};

// The registers in protocol order (the order of 'g' and the numbers of 'p').
const std::vector<RegisterSlot> &register_slots();
std::string target_xml();
std::string memory_map_xml(const std::vector<DebugMonitor::Region> &regions);

}  // namespace speedlab::debug

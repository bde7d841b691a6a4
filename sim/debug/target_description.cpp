/*
 * Builds the register table and the two XML documents that describe the simulated target to GDB.
 * The table is made once, on first use, and fixes the register order for its users; target_xml
 * walks it, so the description lists the registers in that same order. The memory map depends only
 * on the regions passed in.
 */
#include "target_description.h"

#include "core/peripheral.h"

namespace speedlab::debug {

namespace {

// The d slots carry the bare index 0 to 15 where the others carry a UC_ARM_REG_* id, so a reader
// has to test is_double before using unicorn_id.
std::vector<RegisterSlot> make_slots()
{
    static const char *const core[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12"};
    static const char *const doubles[] = {"d0", "d1", "d2",  "d3",  "d4",  "d5",  "d6",  "d7",
                                          "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"};
    std::vector<RegisterSlot> s;
    s.reserve(std::size(core) + std::size(doubles) + 7);  // and sp, lr, pc, xpsr, msp, psp, fpscr
    // Relies on Unicorn numbering R0 to R12 consecutively.
    for (int i = 0; i < 13; ++i) s.push_back({core[i], 32, UC_ARM_REG_R0 + i, false});
    s.push_back({"sp", 32, UC_ARM_REG_SP, false});
    s.push_back({"lr", 32, UC_ARM_REG_LR, false});
    s.push_back({"pc", 32, UC_ARM_REG_PC, false});
    s.push_back({"xpsr", 32, UC_ARM_REG_XPSR, false});
    s.push_back({"msp", 32, UC_ARM_REG_MSP, false});
    s.push_back({"psp", 32, UC_ARM_REG_PSP, false});
    for (int i = 0; i < 16; ++i) s.push_back({doubles[i], 64, i, true});
    s.push_back({"fpscr", 32, UC_ARM_REG_FPSCR, false});
    return s;
}

}  // namespace

const std::vector<RegisterSlot> &register_slots()
{
    static const std::vector<RegisterSlot> slots = make_slots();
    return slots;
}

std::string target_xml()
{
    // GDB makes s0-s31 of the d registers, and shows msp and psp beside
    // the core's registers.
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
                    "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    const std::vector<RegisterSlot> &slots = register_slots();
    for (const RegisterSlot &r : slots) {
        const std::string name = r.name;
        // A feature is closed and the next one opened on reaching its first register, so each
        // feature's registers must stay adjacent in the table, with msp and d0 leading theirs.
        // fpscr follows d15 and so lands in the vfp feature.
        if (name == "msp") x += "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n";
        if (name == "d0") x += "</feature>\n<feature name=\"org.gnu.gdb.arm.vfp\">\n";
        std::string type = "uint32";
        if (name == "sp" || name == "msp" || name == "psp") type = "data_ptr";
        if (name == "pc") type = "code_ptr";
        if (r.is_double) type = "ieee_double";
        if (name == "fpscr") type = "int";
        // For d3 this gives bitsize 64, type ieee_double and group float; r0 gets 32, uint32 and
        // no group.
        x += "<reg name=\"" + name + "\" bitsize=\"" + std::to_string(r.bits) + "\" type=\"" + type + "\"" +
             (r.is_double || name == "fpscr" ? " group=\"float\"" : "") + "/>\n";
    }
    x += "</feature>\n</target>\n";
    return x;
}

std::string memory_map_xml(const std::vector<DebugMonitor::Region> &regions)
{
    std::string x = "<?xml version=\"1.0\"?>\n"
                    "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                    "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    for (const DebugMonitor::Region &r : regions) {
        // Flash is read-only to the program, and so to GDB: its breakpoints
        // there become hardware ones, which the server keeps off the flash.
        const char *type = r.kind == DebugMonitor::RegionKind::flash ? "rom" : "ram";
        x += "<memory type=\"" + std::string(type) + "\" start=\"" + hex(r.base) + "\" length=\"" + hex(r.size) +
             "\"/>\n";
    }
    x += "</memory-map>\n";
    return x;
}

}  // namespace speedlab::debug

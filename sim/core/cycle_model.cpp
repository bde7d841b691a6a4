#include "cycle_model.h"

#include <capstone/capstone.h>

#include <cstring>
#include <set>
#include <stdexcept>

namespace speedlab {

namespace {

bool starts_with(const char *s, const char *prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Words moved by LDM/STM/PUSH/POP and their FP forms: the listed registers
// (a D register is two words), not counting the base register of LDM/STM.
uint32_t words_moved(const cs_insn &insn)
{
    const char *m = insn.mnemonic;
    bool skip_base = starts_with(m, "ldm") || starts_with(m, "stm") || starts_with(m, "vldm") || starts_with(m, "vstm");
    const cs_arm &arm = insn.detail->arm;
    uint32_t words = 0;
    for (uint8_t i = 0; i < arm.op_count; ++i) {
        const cs_arm_op &op = arm.operands[i];
        if (op.type != ARM_OP_REG) continue;
        if (skip_base) {
            skip_base = false;
            continue;
        }
        words += (op.reg >= ARM_REG_D0 && op.reg <= ARM_REG_D31) ? 2 : 1;
    }
    return words;
}

bool writes_pc(const cs_insn &insn)
{
    const cs_arm &arm = insn.detail->arm;
    for (uint8_t i = 0; i < arm.op_count; ++i) {
        const cs_arm_op &op = arm.operands[i];
        if (op.type == ARM_OP_REG && op.reg == ARM_REG_PC && (op.access & CS_AC_WRITE)) return true;
    }
    return false;
}

struct Cost {
    uint32_t cycles;
    bool is_branch;
    bool is_store;
};

Cost cost_of(const cs_insn &insn)
{
    const char *m = insn.mnemonic;
    const bool branch = insn.id == ARM_INS_B || insn.id == ARM_INS_BL || insn.id == ARM_INS_BX ||
                        insn.id == ARM_INS_BLX || insn.id == ARM_INS_CBZ || insn.id == ARM_INS_CBNZ ||
                        insn.id == ARM_INS_TBB || insn.id == ARM_INS_TBH || writes_pc(insn);
    if (starts_with(m, "push") || starts_with(m, "pop") || starts_with(m, "ldm") || starts_with(m, "stm") ||
        starts_with(m, "vpush") || starts_with(m, "vpop") || starts_with(m, "vldm") || starts_with(m, "vstm")) {
        const bool store = starts_with(m, "push") || starts_with(m, "stm") || starts_with(m, "vpush") ||
                           starts_with(m, "vstm");
        return {1 + words_moved(insn), branch, store};
    }
    if (starts_with(m, "vldr") || starts_with(m, "vstr")) return {2, false, starts_with(m, "vstr")};
    if (starts_with(m, "vdiv") || starts_with(m, "vsqrt")) return {14, false, false};
    if (starts_with(m, "vfma") || starts_with(m, "vfms") || starts_with(m, "vfnm") || starts_with(m, "vmla") ||
        starts_with(m, "vmls") || starts_with(m, "vnmla") || starts_with(m, "vnmls")) {
        return {3, false, false};
    }
    if (starts_with(m, "ldrd")) return {3, branch, false};
    if (starts_with(m, "ldr")) return {2, branch, false};
    if (starts_with(m, "str")) return {1, false, true};
    if (starts_with(m, "sdiv") || starts_with(m, "udiv")) return {7, false, false};
    if (starts_with(m, "isb")) return {3, false, false};
    return {1, branch, false};
}

bool carries_registers(csh handle, const cs_insn *insns, size_t count)
{
    // A register (flags included) that an iteration reads before it writes
    // it holds what the previous iteration left: skipping iterations would
    // change it. The PC is read and written by every loop alike.
    std::set<uint16_t> written_somewhere;
    cs_regs reads, writes;
    uint8_t n_reads = 0, n_writes = 0;
    for (size_t i = 0; i < count; ++i) {
        if (cs_regs_access(handle, &insns[i], reads, &n_reads, writes, &n_writes) != CS_ERR_OK) return true;
        written_somewhere.insert(writes, writes + n_writes);
    }
    std::set<uint16_t> written_before;
    for (size_t i = 0; i < count; ++i) {
        cs_regs_access(handle, &insns[i], reads, &n_reads, writes, &n_writes);
        for (uint8_t r = 0; r < n_reads; ++r) {
            const uint16_t reg = reads[r];
            if (reg != ARM_REG_PC && written_somewhere.count(reg) != 0 && written_before.count(reg) == 0) return true;
        }
        written_before.insert(writes, writes + n_writes);
    }
    return false;
}

}  // namespace

CycleModel::CycleModel()
{
    csh h = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) {
        throw std::runtime_error(
            "cannot open the Capstone Thumb disassembler; the library may be broken: "
            "apt-get install --reinstall libcapstone4");
    }
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    handle_ = h;
}

CycleModel::~CycleModel()
{
    csh h = handle_;
    cs_close(&h);
}

BlockInfo CycleModel::analyse(uint32_t address, const uint8_t *code, size_t size) const
{
    BlockInfo info;
    info.address = address;
    info.size = static_cast<uint32_t>(size);
    cs_insn *insns = nullptr;
    const size_t count = cs_disasm(handle_, code, size, address, 0, &insns);
    for (size_t i = 0; i < count; ++i) {
        const cs_insn &insn = insns[i];
        const Cost c = cost_of(insn);
        info.cycles += c.cycles;
        info.has_store = info.has_store || c.is_store;
        info.uses_fp = info.uses_fp || insn.mnemonic[0] == 'v';
        if (i + 1 == count) {
            info.ends_with_branch = c.is_branch;
            const cs_arm &arm = insn.detail->arm;
            const bool direct = (insn.id == ARM_INS_B || insn.id == ARM_INS_CBZ || insn.id == ARM_INS_CBNZ) &&
                                arm.op_count > 0 && arm.operands[arm.op_count - 1].type == ARM_OP_IMM;
            if (direct && static_cast<uint32_t>(arm.operands[arm.op_count - 1].imm) == address) {
                info.self_loop = true;
                info.empty_loop = count == 1 && insn.id == ARM_INS_B && arm.cc == ARM_CC_AL;
            }
        }
    }
    info.instructions = static_cast<uint32_t>(count);
    info.carries_registers = carries_registers(handle_, insns, count);
    // Bytes Capstone could not decode still take time: one cycle per halfword.
    size_t decoded = 0;
    for (size_t i = 0; i < count; ++i) decoded += insns[i].size;
    if (decoded < size) info.cycles += static_cast<uint32_t>((size - decoded) / 2);
    if (count > 0) cs_free(insns, count);
    if (info.cycles == 0) info.cycles = 1;
    return info;
}

}  // namespace speedlab

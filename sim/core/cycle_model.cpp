#include "cycle_model.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

namespace speedlab {

namespace {

// Asked a dozen times for every instruction analysed, with literal
// prefixes: inline, without the library's calls.
inline bool starts_with(const char *s, const char *prefix)
{
    for (; *prefix != '\0'; ++s, ++prefix) {
        if (*s != *prefix) return false;
    }
    return true;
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

// Unicorn's id of a core register Capstone names (an operand's reg, an int).
int unicorn_register(int reg)
{
    if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) return UC_ARM_REG_R0 + (reg - ARM_REG_R0);
    if (reg == ARM_REG_SP) return UC_ARM_REG_SP;
    if (reg == ARM_REG_LR) return UC_ARM_REG_LR;
    return UC_ARM_REG_PC;
}

// Core registers among the operands.
int core_registers(const cs_insn &insn)
{
    int core = 0;
    const cs_arm &arm = insn.detail->arm;
    for (uint8_t i = 0; i < arm.op_count; ++i) {
        const cs_arm_op &op = arm.operands[i];
        if (op.type != ARM_OP_REG) continue;
        if ((op.reg >= ARM_REG_R0 && op.reg <= ARM_REG_R12) || op.reg == ARM_REG_SP || op.reg == ARM_REG_LR) ++core;
    }
    return core;
}

// A single load or store of a core register (LDR/STR and their byte,
// halfword and signed forms), the kind whose address and data phases
// overlap with a neighbour's.
bool is_single_transfer(const char *m)
{
    if (!(starts_with(m, "ldr") || starts_with(m, "str"))) return false;
    return !(starts_with(m + 3, "d") || starts_with(m + 3, "ex") || starts_with(m + 3, "t"));
}

// The memory operand of an instruction, if it has one.
const cs_arm_op *memory_operand(const cs_insn &insn)
{
    const cs_arm &arm = insn.detail->arm;
    for (uint8_t i = 0; i < arm.op_count; ++i) {
        if (arm.operands[i].type == ARM_OP_MEM) return &arm.operands[i];
    }
    return nullptr;
}

Cost cost_of(const cs_insn &insn)
{
    const char *m = insn.mnemonic;
    const bool branch = insn.id == ARM_INS_B || insn.id == ARM_INS_BL || insn.id == ARM_INS_BX ||
                        insn.id == ARM_INS_BLX || insn.id == ARM_INS_CBZ || insn.id == ARM_INS_CBNZ ||
                        insn.id == ARM_INS_TBB || insn.id == ARM_INS_TBH || writes_pc(insn);
    if (starts_with(m, "push") || starts_with(m, "pop") || starts_with(m, "ldm") || starts_with(m, "stm") ||
        starts_with(m, "vpush") || starts_with(m, "vpop") || starts_with(m, "vldm") || starts_with(m, "vstm")) {
        const bool store =
            starts_with(m, "push") || starts_with(m, "stm") || starts_with(m, "vpush") || starts_with(m, "vstm");
        return {1 + words_moved(insn), branch, store};
    }
    if (starts_with(m, "vldr") || starts_with(m, "vstr")) return {2, false, starts_with(m, "vstr")};
    if (starts_with(m, "vdiv") || starts_with(m, "vsqrt")) return {14, false, false};
    if (starts_with(m, "vfma") || starts_with(m, "vfms") || starts_with(m, "vfnm") || starts_with(m, "vmla") ||
        starts_with(m, "vmls") || starts_with(m, "vnmla") || starts_with(m, "vnmls")) {
        return {3, false, false};
    }
    if (starts_with(m, "vmov")) {
        // Between two core registers and a D register (or two S registers):
        // two transfers.
        return {core_registers(insn) == 2 ? 2u : 1u, false, false};
    }
    if (starts_with(m, "ldrd")) return {3, branch, false};
    if (starts_with(m, "ldr")) return {2, branch, false};
    if (starts_with(m, "strd")) return {3, false, true};
    if (starts_with(m, "str")) return {1, false, true};
    if (starts_with(m, "sdiv") || starts_with(m, "udiv")) return {kDivideMinimum, false, false};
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

namespace {

size_t open_thumb_disassembler()
{
    csh h = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) {
        throw std::runtime_error("cannot open the Capstone Thumb disassembler; the library may be broken: "
                                 "apt-get install --reinstall libcapstone4");
    }
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    return h;
}

void close_disassembler(size_t handle)
{
    csh h = handle;
    cs_close(&h);
}

}  // namespace

CycleModel::CycleModel() : handle_(open_thumb_disassembler()) {}

void CycleModel::set_flash(uint32_t begin, uint32_t end)
{
    if (end / kFlashLineBytes >= FlashLines::kLineLimit) {
        throw std::invalid_argument("flash reaching " + std::to_string(end) +
                                    " has more lines than the flash accelerator's model numbers");
    }
    flash_begin_ = begin;
    flash_end_ = end;
}

namespace {

void add_divide(const cs_insn &insn, std::vector<Divide> &found)
{
    if (insn.id != ARM_INS_UDIV && insn.id != ARM_INS_SDIV) return;
    const cs_arm &arm = insn.detail->arm;
    if (arm.op_count != 3) return;
    found.push_back({static_cast<uint32_t>(insn.address), insn.id == ARM_INS_SDIV,
                     unicorn_register(arm.operands[1].reg), unicorn_register(arm.operands[2].reg)});
}

}  // namespace

std::vector<Divide> CycleModel::find_divides(uint32_t address, const uint8_t *code, size_t size) const
{
    // A Thumb instruction's first halfword alone says whether it is one
    // halfword or two, so the code is walked without a disassembler, which
    // would cost more than the rest of start-up; only the halfwords that
    // begin an SDIV or UDIV (0xFB9x, 0xFBBx) are disassembled, for their
    // operands. Data in the code (literal pools) is walked as if it were
    // instructions, as a disassembler would walk it.
    std::vector<Divide> found;
    size_t bytes = 2;
    for (size_t i = 0; i + 2 <= size; i += bytes) {
        const uint32_t first = static_cast<uint32_t>(code[i]) | static_cast<uint32_t>(code[i + 1]) << 8;
        bytes = first >> 11 >= 0x1Du ? 4 : 2;
        if ((first & 0xFFD0u) != 0xFB90u || i + 4 > size) continue;
        cs_insn *divide = nullptr;
        if (cs_disasm(handle_, code + i, 4, address + i, 1, &divide) == 1) {
            add_divide(divide[0], found);
            cs_free(divide, 1);
        }
    }
    return found;
}

std::vector<Divide> CycleModel::find_divides_anywhere(uint32_t address, const uint8_t *bytes, size_t size) const
{
    std::vector<Divide> found;
    for (size_t i = 0; i + 4 <= size; i += 2) {
        const uint32_t first = static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8;
        if ((first & 0xFFD0u) != 0xFB90u) continue;
        cs_insn *insn = nullptr;
        const size_t count = cs_disasm(handle_, bytes + i, 4, address + i, 1, &insn);
        if (count > 0) {
            add_divide(insn[0], found);
            cs_free(insn, count);
        }
    }
    return found;
}

uint32_t divide_cycles(uint32_t dividend, uint32_t divisor, bool is_signed)
{
    if (is_signed) {
        dividend = static_cast<int32_t>(dividend) < 0 ? 0u - dividend : dividend;
        divisor = static_cast<int32_t>(divisor) < 0 ? 0u - divisor : divisor;
    }
    if (divisor == 0 || dividend < divisor) return kDivideMinimum;
    const uint32_t quotient_bits = static_cast<uint32_t>(__builtin_clz(divisor) - __builtin_clz(dividend)) + 1;
    return std::min<uint32_t>(kDivideMaximum, kDivideMinimum + (quotient_bits + 2) / 3);
}

// ---------------------------------------------------------------- flash

uint32_t FlashAccelerator::run(const BlockInfo &b, FlashLines &s) const
{
    uint32_t stall = 0;
    for (const FlashFetch &f : b.flash) {
        const uint32_t t = f.at + stall;
        if (s.holds(f.line)) {
            s.use(f.line);
        } else if (f.line == s.prefetch_line) {
            stall += s.prefetch_wait > t ? s.prefetch_wait - t : 0;
            s.prefetch_line = kNoLine;
            s.prefetch_wait = 0;
            s.use(f.line);
        } else {
            stall += access_;
            s.use(f.line);
        }
        if (!f.data) {
            const uint32_t next = f.line + 1;
            if (!s.holds(next) && s.prefetch_line != next) {
                s.prefetch_line = next;
                s.prefetch_wait = f.at + stall + access_;
            }
        }
    }
    s.pass(b.cycles + stall);
    return stall;
}

CycleModel::~CycleModel() { close_disassembler(handle_); }

BlockInfo CycleModel::analyse(uint32_t address, const uint8_t *code, size_t size) const
{
    BlockInfo info;
    info.address = address;
    info.size = static_cast<uint32_t>(size);
    cs_insn *insns = nullptr;
    const size_t count = cs_disasm(handle_, code, size, address, 0, &insns);
    const bool in_flash = address >= flash_begin_ && address < flash_end_;
    uint32_t last_line = ~0u;
    // The register the previous instruction loaded, if it was a single
    // load or store (none: 0).
    bool after_transfer = false;
    uint16_t loaded = 0;
    for (size_t i = 0; i < count; ++i) {
        const cs_insn &insn = insns[i];
        Cost c = cost_of(insn);
        const cs_arm_op *mem = memory_operand(insn);
        const bool transfer = is_single_transfer(insn.mnemonic) && mem != nullptr;
        if (transfer && after_transfer && c.cycles == 2 && !c.is_branch && insn.mnemonic[0] == 'l') {
            // A load right after a load or store pipelines with it, unless
            // its address needs what the previous one loaded.
            const bool depends = loaded != 0 && (mem->mem.base == loaded || mem->mem.index == loaded);
            if (!depends) c.cycles = 1;
        }
        after_transfer = transfer && !c.is_branch;
        loaded = 0;
        if (after_transfer && insn.mnemonic[0] == 'l' && insn.detail->arm.op_count > 0 &&
            insn.detail->arm.operands[0].type == ARM_OP_REG) {
            loaded = static_cast<uint16_t>(insn.detail->arm.operands[0].reg);
        }
        if (in_flash) {
            // The instruction's halfwords come from one line or two.
            const uint16_t at = static_cast<uint16_t>(std::min<uint32_t>(info.cycles, 0xFFFF));
            for (uint32_t a = static_cast<uint32_t>(insn.address); a < insn.address + insn.size; a += 2) {
                const uint32_t line = a / kFlashLineBytes;
                if (line != last_line) info.flash.push_back({line, at, false});
                last_line = line;
            }
            // Literal pools and branch tables: data read from flash at an
            // address the instruction itself gives.
            bool reads_flash = false;
            uint32_t data = 0;
            if (insn.id == ARM_INS_TBB || insn.id == ARM_INS_TBH) {
                data = static_cast<uint32_t>(insn.address) + 4;
                reads_flash = true;
            } else if (mem != nullptr && mem->mem.base == ARM_REG_PC && insn.mnemonic[0] != 's' &&
                       !(insn.mnemonic[0] == 'v' && insn.mnemonic[1] == 's')) {
                const uint32_t pc = (static_cast<uint32_t>(insn.address) + 4) & ~3u;
                data = mem->subtracted ? pc - static_cast<uint32_t>(mem->mem.disp)
                                       : pc + static_cast<uint32_t>(mem->mem.disp);
                reads_flash = true;
            }
            if (reads_flash && data >= flash_begin_ && data < flash_end_) {
                info.flash.push_back({data / kFlashLineBytes, at, true});
                // A doubleword may straddle two lines.
                const bool doubleword = starts_with(insn.mnemonic, "ldrd") || starts_with(insn.mnemonic, "vldr");
                const uint32_t end = data + (doubleword ? 7 : 0);
                if (end / kFlashLineBytes != data / kFlashLineBytes) {
                    info.flash.push_back({end / kFlashLineBytes, at, true});
                }
            }
        }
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

// What the firmware tests share: the image under test, register accesses as
// (address, width, read/write, value), calls and runs to a function, whole
// traced runs read back as set-up, control cycles and what follows, the
// firmware's statics by name, and the behaviour the firmware must have,
// computed natively (register sequences of the drivers, the drive mapping,
// the speed conversion, the log lines and the control law, from the
// firmware's own arithmetic).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "arith/pid.h"
#include "board/board.h"
#include "common/board_line.h"
#include "common/elf_image.h"
#include "core/mmio_trace.h"
#include "host/experiment.h"
#include "link/scripted_host.h"

namespace speedlab::fwtest {

// The host's copy of the experiment's constants, which the tests hold the
// image to.
namespace experiment = host::experiment;

// ---------------------------------------------------------------- registers

namespace reg {
constexpr uint32_t PCONP = 0x400FC0C4;

constexpr uint32_t iocon(unsigned port, unsigned pin) { return 0x4002C000u + 4u * (32u * port + pin); }
constexpr uint32_t P0_2 = iocon(0, 2), P0_3 = iocon(0, 3), P1_18 = iocon(1, 18), P1_20 = iocon(1, 20),
                   P1_23 = iocon(1, 23), P2_1 = iocon(2, 1);

constexpr uint32_t PWM1 = 0x40018000;
constexpr uint32_t PWM1_TCR = PWM1 + 0x04, PWM1_TC = PWM1 + 0x08, PWM1_PR = PWM1 + 0x0C, PWM1_PC = PWM1 + 0x10,
                   PWM1_MCR = PWM1 + 0x14, PWM1_MR0 = PWM1 + 0x18, PWM1_MR1 = PWM1 + 0x1C, PWM1_MR2 = PWM1 + 0x20,
                   PWM1_PCR = PWM1 + 0x4C, PWM1_LER = PWM1 + 0x50;

constexpr uint32_t QEI = 0x400BC000;
constexpr uint32_t QEI_CON = QEI + 0x000, QEI_STAT = QEI + 0x004, QEI_CONF = QEI + 0x008, QEI_LOAD = QEI + 0x028,
                   QEI_CAP = QEI + 0x034, QEI_VELCOMP = QEI + 0x038, QEI_FILTERPHA = QEI + 0x03C,
                   QEI_FILTERPHB = QEI + 0x040, QEI_IEC = QEI + 0xFD8, QEI_INTSTAT = QEI + 0xFE0, QEI_CLR = QEI + 0xFE8,
                   QEI_SET = QEI + 0xFEC;
constexpr uint32_t TIM_Int = 1u << 1, DIR_Int = 1u << 3;

constexpr uint32_t T0 = 0x40004000;
constexpr uint32_t T0_IR = T0 + 0x00, T0_TCR = T0 + 0x04, T0_TC = T0 + 0x08, T0_PR = T0 + 0x0C, T0_PC = T0 + 0x10,
                   T0_MCR = T0 + 0x14, T0_MR0 = T0 + 0x18, T0_MR1 = T0 + 0x1C;

constexpr uint32_t U0 = 0x4000C000;
constexpr uint32_t U0_RBR = U0 + 0x00, U0_THR = U0 + 0x00, U0_DLL = U0 + 0x00, U0_DLM = U0 + 0x04, U0_FCR = U0 + 0x08,
                   U0_LCR = U0 + 0x0C, U0_LSR = U0 + 0x14, U0_FIFOLVL = U0 + 0x58;
constexpr uint32_t LSR_RDR = 0x01, LSR_THRE = 0x20;
}  // namespace reg

// One register access as the firmware makes it; repeat counts of polls are
// not part of it.
struct Access {
    uint32_t address = 0;
    unsigned width = 4;
    bool write = false;
    uint32_t value = 0;
};
bool operator==(const Access &a, const Access &b);
inline bool operator!=(const Access &a, const Access &b) { return !(a == b); }

// Equal to the bit, as the board computes it: -0.0 is not 0.0, and a NaN
// equals a NaN of the same bits.
bool same_bits(float a, float b);
bool same_bits(double a, double b);
std::ostream &operator<<(std::ostream &out, const Access &a);
// For gtest's messages about whole sequences.
void PrintTo(const Access &a, std::ostream *out);

Access read_of(uint32_t address, uint32_t value, unsigned width = 4);
Access write_of(uint32_t address, uint32_t value, unsigned width = 4);
Access as_access(const MmioAccess &row);
std::vector<Access> as_accesses(const std::vector<MmioAccess> &rows);
std::vector<Access> as_accesses(const std::vector<MmioAccess> &rows, size_t begin, size_t end);
// One row per line with the register's name, for failure messages.
std::string listing(const std::vector<Access> &accesses, const Board &board);

// The register sequence a piece of firmware must make. A read-modify-write
// reads what the register holds at that point: its content in the board's
// models when the expectation is built, or what an earlier write of the same
// sequence left in it (the registers concerned keep what is written).
class ExpectedAccesses {
public:
    explicit ExpectedAccesses(Board &board) : board_(board) {}

    ExpectedAccesses &write(uint32_t address, uint32_t value, unsigned width = 4);
    ExpectedAccesses &read(uint32_t address, uint32_t value, unsigned width = 4);
    // Read, then write of the value read with `bits` set.
    ExpectedAccesses &set_bits(uint32_t address, uint32_t bits, unsigned width = 4);

    const std::vector<Access> &accesses() const { return accesses_; }

private:
    uint32_t content(uint32_t address, unsigned width) const;

    Board &board_;
    std::map<uint32_t, uint32_t> written_;
    std::vector<Access> accesses_;
};

// The set-up operations of the drivers, access by access.
void expect_uart0_setup(ExpectedAccesses &e, unsigned baud);
void expect_pwm1_setup(ExpectedAccesses &e);
void expect_qei_setup(ExpectedAccesses &e);
void expect_timer0_arming(ExpectedAccesses &e, unsigned milliseconds);

// The value a register's model holds now (no read side effects).
uint32_t peek_register(Board &board, uint32_t address, unsigned width = 4);

// ---------------------------------------------------------------- the image

// The image under test: the build's, unless SPEEDLAB_TEST_IMAGE (and, for
// the guard image and the one built with other gains,
// SPEEDLAB_TEST_GUARD_IMAGE and SPEEDLAB_TEST_OTHER_GAINS_IMAGE) names
// another build, so the same tests judge a modified firmware.
std::string image_path();
std::string guard_image_path();
std::string other_gains_image_path();
const ElfImage &firmware_image();
const ElfImage &guard_image();
const ElfImage &other_gains_image();

// Board options for the tests: every register access traced.
BoardOptions traced_options();

// Name of the function a code address lies in ("" outside every function).
std::string function_at(const ElfImage &image, uint32_t address);

// ---------------------------------------------------------------- driving the board

struct TracedCall {
    CallResult result;
    std::vector<MmioAccess> rows;  // the call's register accesses only
    Cycle start = 0, end = 0;
};
// Calls a firmware function with the trace cleared first.
TracedCall call_traced(Board &board, const std::string &function, const CallArgs &args = {});

// Runs until the firmware is about to execute the first instruction of
// `function` (or stops for another reason).
RunResult run_to(Board &board, const std::string &function);

// A firmware static by name (function-local ones as "main::buffer").
std::vector<uint8_t> read_static_bytes(const Board &board, const std::string &name);
std::vector<float> read_float_array(const Board &board, const std::string &name);
double read_double(const Board &board, const std::string &name);

// Text the firmware puts in SRAM for a call that takes a string: above the
// statics, below the stack's reach.
constexpr uint32_t kScratchText = 0x1000F000;

// ---------------------------------------------------------------- reading a trace

// One call of the speed read as the trace shows it: the CLR of TIM_Int, the
// poll until TIM_Int, CAP, LOAD, INTSTAT, and STAT only when DIR_Int is set.
struct SpeedReadRecord {
    Cycle cleared = 0;      // the CLR write
    Cycle window_seen = 0;  // the INTSTAT read that saw TIM_Int
    uint32_t cap = 0, load = 0, intstat = 0, stat = 0;
    bool stat_read = false;
};
// Takes one speed read from rows[i] on and leaves `i` just past it. Returns
// what does not fit that shape ("" if everything does).
std::string parse_speed_read(const std::vector<MmioAccess> &rows, size_t &i, SpeedReadRecord &out);

// One control cycle: the run timer check that let it begin, the speed read,
// and every access up to the next check (the drive update).
struct CycleRecord {
    size_t first_row = 0;  // the T0IR read
    Cycle checked = 0;
    SpeedReadRecord read;
    std::vector<Access> drive;
    Cycle drive_end = 0;  // the last of those accesses
};

// The trace of a run from main on: the set-up's accesses, the control
// cycles, and what follows the check that found the flag set.
struct RunTrace {
    std::vector<MmioAccess> rows;
    size_t setup_rows = 0;
    std::vector<CycleRecord> cycles;
    size_t expiry_row = 0;  // the T0IR read that saw MR0's flag
    std::string error;      // why the rows do not read as a run ("" if they do)
    size_t error_row = 0;   // where they stopped reading as one
};
RunTrace parse_run(std::vector<MmioAccess> rows, size_t setup_rows);

// ---------------------------------------------------------------- a whole run

// The image run from reset on a traced board: to main, where the set-up
// the firmware must make is worked out from the registers as they stand,
// then on until the firmware idles or waits for something that never comes.
struct TracedRun {
    std::unique_ptr<Board> board;
    ScriptedHost *host = nullptr;  // null without a script
    RunResult at_main, result;
    std::vector<Access> expected_setup;
    RunTrace trace;
};
std::unique_ptr<TracedRun> run_image(const ElfImage &image, const std::optional<HostScript> &script);

// ---------------------------------------------------------------- the behaviour

// Speed of a window in rad/s as the firmware must compute it; `stat` is used
// only when the INTSTAT read after the window has DIR_Int set.
double speed_of_window(uint32_t cap, uint32_t load, uint32_t intstat_after, uint32_t stat);

// The drive update for a control signal: the two match writes in order and
// the latch.
std::vector<Access> drive_accesses(double u);

// The control law computed natively by the firmware's own arithmetic
// (arith/pid.h) with the host's gains, its histories from reset.
using LawStep = PasoDeControl;
class NativeLaw {
public:
    LawStep step(double velocidad);

private:
    HistoriasPID histories_{};
};

// A recorded run replayed natively, from reset: per cycle, the speed of its
// window, the control law's step and the drive update that must follow.
struct NativeCycle {
    double speed;
    LawStep law;
    std::vector<Access> drive;
};
std::vector<NativeCycle> replay_natively(const std::vector<CycleRecord> &cycles);

constexpr double kSetpoint = experiment::reference_rad_s;
constexpr unsigned kLogLength = experiment::capture_length;
// One QEI window: LOAD + 1 peripheral clocks.
constexpr uint64_t kWindowTicks = 30001;

}  // namespace speedlab::fwtest

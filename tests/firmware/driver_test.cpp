// The firmware's drivers called one by one on the simulated board: every
// register access of each set-up operation, the drive mapping and its latch,
// the speed read, the run timer and the serial link. The drive table is an
// independent oracle, worked out by hand: it holds both the image and the
// native mapping the whole runs are judged by, which compiles the
// firmware's own arithmetic (arith/drive.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arith/rounding.h"
#include "firmware_harness.h"
#include "link/scripted_host.h"

namespace speedlab::fwtest {
namespace {

// UART0 bit time at 9600 baud: 16 x divisor 390 peripheral clocks.
constexpr uint64_t kBitTicks = 16 * 390;
constexpr uint64_t kFrameTicks = 10 * kBitTicks;
// A PWM1 period: 500 counts of 60 peripheral clocks.
constexpr uint64_t kPwmPeriodTicks = 500 * 60;

// A board with its clocks and FPU set up, as main finds it.
std::unique_ptr<Board> started_board(const BoardOptions &options = traced_options())
{
    auto board = std::make_unique<Board>(firmware_image(), options);
    const CallResult init = board->call("SystemInit");
    EXPECT_EQ(init.run.reason, StopReason::stop_condition) << init.run.message;
    return board;
}

void call_ok(Board &board, const std::string &function, const CallArgs &args = {})
{
    const CallResult r = board.call(function, args);
    ASSERT_EQ(r.run.reason, StopReason::stop_condition) << function << ": " << r.run.message;
}

// ---------------------------------------------------------------- set-up operations

struct SetUpCase {
    const char *name;
    const char *function;
    std::vector<uint32_t> args;
    // Puts the registers in a state before the call (may be empty).
    std::function<void(Board &)> prepare;
    std::function<void(ExpectedAccesses &)> expect;
};

// Register contents other than the reset values, so that a plain write
// cannot pass for a read-modify-write.
void preset_pwm_registers(Board &b)
{
    b.bus_write(reg::PCONP, b.syscon().pconp() | 0x40);
    b.bus_write(reg::P1_18, 0x120);
    b.bus_write(reg::P2_1, 0x0A0);
    b.bus_write(reg::PWM1_MCR, 0x1);
}

void preset_qei_registers(Board &b)
{
    b.bus_write(reg::P1_20, 0x100);
    b.bus_write(reg::P1_23, 0x024);
}

// LCR is set while UART0 still has power (an unpowered block ignores
// writes), then the power is cut so the set-up has to switch it on again.
void preset_uart_registers(Board &b)
{
    b.bus_write(reg::U0_LCR, 0x04, 1);
    b.bus_write(reg::PCONP, b.syscon().pconp() & ~0x8u);
}

// A flag other than MR0's is raised in T0IR, which the arming must keep
// out of its write (the register clears what is written as one) only by
// writing back what it read.
void preset_timer_flag(Board &b)
{
    b.bus_write(reg::T0_PR, 0);
    b.bus_write(reg::T0_MR1, 2);
    b.bus_write(reg::T0_MCR, 1u << 3);
    b.bus_write(reg::T0_TCR, 1);
    b.idle_for(1e-6);
    ASSERT_EQ(b.timer0().ir() & 2u, 2u);
}

TEST(SetUp, EachOperationMakesExactlyItsAccesses)
{
    const SetUpCase cases[] = {
        {"uart0 9600",
         "inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit",
         {9600},
         nullptr,
         [](ExpectedAccesses &e) { expect_uart0_setup(e, 9600); }},
        {"uart0 115200",
         "inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit",
         {115200},
         nullptr,
         [](ExpectedAccesses &e) { expect_uart0_setup(e, 115200); }},
        {"uart0 1200",
         "inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit",
         {1200},
         nullptr,
         [](ExpectedAccesses &e) { expect_uart0_setup(e, 1200); }},
        {"uart0 9600 preset",
         "inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit",
         {9600},
         preset_uart_registers,
         [](ExpectedAccesses &e) { expect_uart0_setup(e, 9600); }},
        {"pwm1", "inicializar_PWM1", {}, nullptr, expect_pwm1_setup},
        {"pwm1 preset", "inicializar_PWM1", {}, preset_pwm_registers, expect_pwm1_setup},
        {"qei", "inicializar_QEI", {}, nullptr, expect_qei_setup},
        {"qei preset", "inicializar_QEI", {}, preset_qei_registers, expect_qei_setup},
        {"timer0 3000 ms",
         "programar_interrupcion_de_milisegundos_con_timer0",
         {3000},
         nullptr,
         [](ExpectedAccesses &e) { expect_timer0_arming(e, 3000); }},
        {"timer0 5 ms",
         "programar_interrupcion_de_milisegundos_con_timer0",
         {5},
         nullptr,
         [](ExpectedAccesses &e) { expect_timer0_arming(e, 5); }},
        {"timer0 flag preset",
         "programar_interrupcion_de_milisegundos_con_timer0",
         {3000},
         preset_timer_flag,
         [](ExpectedAccesses &e) { expect_timer0_arming(e, 3000); }},
    };
    for (const SetUpCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto board = started_board();
        if (c.prepare) c.prepare(*board);
        ExpectedAccesses expected(*board);
        c.expect(expected);
        const TracedCall call = call_traced(*board, c.function, {c.args, {}});
        ASSERT_EQ(call.result.run.reason, StopReason::stop_condition) << call.result.run.message;
        const std::vector<Access> actual = as_accesses(call.rows);
        EXPECT_EQ(actual, expected.accesses()) << "made:\n"
                                               << listing(actual, *board) << "expected:\n"
                                               << listing(expected.accesses(), *board);
        EXPECT_TRUE(call.result.run.warnings.empty()) << call.result.run.warnings.front();
    }
}

// ---------------------------------------------------------------- drive

struct DriveCase {
    double u;
    std::vector<Access> expected;
};

std::vector<Access> first_output(uint32_t match)
{
    return {write_of(reg::PWM1_MR1, match), write_of(reg::PWM1_MR2, 0), write_of(reg::PWM1_LER, 6)};
}

std::vector<Access> second_output(uint32_t match)
{
    return {write_of(reg::PWM1_MR2, match), write_of(reg::PWM1_MR1, 0), write_of(reg::PWM1_LER, 6)};
}

TEST(Drive, MapsEachControlSignalToItsMatchWrites)
{
    const DriveCase cases[] = {
        {0.0, first_output(0)},
        {-0.0, first_output(0)},
        {6.0, first_output(499)},
        {7.0, first_output(499)},
        {1e9, first_output(499)},
        {std::numeric_limits<double>::infinity(), first_output(499)},
        {-6.0, second_output(499)},
        {-7.0, second_output(499)},
        {-1e9, second_output(499)},
        {3.0, first_output(249)},
        {-1.2, second_output(99)},
        {0.6, first_output(49)},
        {1.0, first_output(82)},
        // x = 2.5: one half rounds toward zero.
        {0.03, first_output(1)},
        // |x| below 1.51 gives one count of on-time, written as 0.
        {0.012, first_output(0)},
        {0.018, first_output(0)},
        {-0.018, second_output(0)},
        // x = 1.54 and 40.52: fractions of 0.51 and above round away from zero.
        {0.01848, first_output(1)},
        {0.48624, first_output(40)},
        {-0.48624, second_output(40)},
        // x = 40.505: just below the 0.51 threshold and above one half.
        {0.48606, first_output(39)},
        {-0.48606, second_output(39)},
        // The smallest negative signal still takes the second output.
        {-1e-300, second_output(0)},
        {std::numeric_limits<double>::quiet_NaN(), first_output(0)},
    };
    auto board = started_board();
    call_ok(*board, "inicializar_PWM1");
    for (const DriveCase &c : cases) {
        SCOPED_TRACE("u = " + std::to_string(c.u) + (std::signbit(c.u) ? " (negative)" : ""));
        // The native mapping the run is judged by agrees with the table.
        EXPECT_EQ(drive_accesses(c.u), c.expected);
        const TracedCall call = call_traced(*board, "ajustar_velocidad_PWM1", {{}, {c.u}});
        ASSERT_EQ(call.result.run.reason, StopReason::stop_condition) << call.result.run.message;
        EXPECT_EQ(as_accesses(call.rows), c.expected) << listing(as_accesses(call.rows), *board);
    }
}

// Where C++ leaves a double-to-integer conversion undefined (a NaN, beyond
// the range), the native build of the rounding and the on-time states what
// the board's run-time library gives (arith/rounding.h): the same, value for
// value, as the library's own conversions on the board.
TEST(Drive, NativeConversionsAreTheBoardsRunTimeLibrarys)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double values[] = {0.0,           -0.0,         0.75,         -0.75,        -1.0,          -1.5,
                             499.99,        2147483647.0, 2147483647.9, 2147483648.0, -2147483648.0, -2147483648.9,
                             -2147483649.0, 4294967295.9, 4294967296.0, 1e300,        -1e300,        inf,
                             -inf,          nan,          -nan};
    auto board = started_board();
    for (const double v : values) {
        SCOPED_TRACE("x = " + std::to_string(v));
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        // The run-time library's helpers take a double in r0 and r1.
        const CallArgs args{{static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)}, {}};
        const CallResult to_int = board->call("__aeabi_d2iz", args);
        ASSERT_EQ(to_int.run.reason, StopReason::stop_condition) << to_int.run.message;
        EXPECT_EQ(static_cast<int32_t>(to_int.r0), truncar_a_int32(v));
        const CallResult to_unsigned = board->call("__aeabi_d2uiz", args);
        ASSERT_EQ(to_unsigned.run.reason, StopReason::stop_condition) << to_unsigned.run.message;
        EXPECT_EQ(to_unsigned.r0, truncar_a_uint32(v));
    }
}

TEST(Drive, LatchesBothMatchesTogetherAtTheNextPeriod)
{
    auto board = started_board();
    call_ok(*board, "inicializar_PWM1");
    call_ok(*board, "ajustar_velocidad_PWM1", {{}, {-1.2}});
    board->idle_for(2 * kPwmPeriodTicks / 60e6);
    ASSERT_EQ(board->pwm1().active_match(1), 0u);
    ASSERT_EQ(board->pwm1().active_match(2), 99u);

    // Somewhere inside a period, not at its start.
    board->idle_for(123e-6);
    const TracedCall call = call_traced(*board, "ajustar_velocidad_PWM1", {{}, {3.0}});
    ASSERT_EQ(call.result.run.reason, StopReason::stop_condition);
    board->sync_to(board->clock().now());
    EXPECT_EQ(board->pwm1().active_match(1), 0u) << "MR1 took effect before the period ended";
    EXPECT_EQ(board->pwm1().active_match(2), 99u) << "MR2 took effect before the period ended";

    // Step through the rest of the period one count at a time: both values
    // arrive together, at a counter reset, within one period.
    const PclkTick written = board->clock().pclk_at(call.end);
    PclkTick changed_at = 0;
    for (PclkTick t = written; t <= written + kPwmPeriodTicks + 60; t += 1) {
        board->sync_to(board->clock().cycle_at_pclk(t));
        const uint32_t m1 = board->pwm1().active_match(1), m2 = board->pwm1().active_match(2);
        if (m1 == 0 && m2 == 99) continue;
        EXPECT_EQ(m1, 249u);
        EXPECT_EQ(m2, 0u) << "the two matches were not latched together";
        changed_at = t;
        break;
    }
    ASSERT_NE(changed_at, 0u) << "the new drive never took effect";
    EXPECT_EQ(board->pwm1().counter().tc, 0u) << "the new values did not start with a period";
    EXPECT_EQ(peek_register(*board, reg::PWM1_LER), 0u);
    EXPECT_LE(changed_at - written, kPwmPeriodTicks);
}

// ---------------------------------------------------------------- speed read

// A board with the drive and the encoder interface set up.
std::unique_ptr<Board> motor_board()
{
    auto board = started_board();
    call_ok(*board, "inicializar_PWM1");
    call_ok(*board, "inicializar_QEI");
    return board;
}

struct SpeedRead {
    std::vector<Access> accesses;
    uint32_t cap = 0, load = 0, intstat = 0, stat = 0;
    bool stat_read = false;
    double result = 0.0;
    Cycle start = 0, window_seen = 0, end = 0;
    std::string error;
};

// Calls the speed read and checks the shape of its accesses: CLR of
// TIM_Int, the poll until TIM_Int, CAP, LOAD, INTSTAT, and STAT only when
// DIR_Int is set; nothing else.
SpeedRead read_speed(Board &board)
{
    SpeedRead s;
    const TracedCall call = call_traced(board, "obtener_velocidad_QEI_rad_s");
    s.accesses = as_accesses(call.rows);
    s.result = call.result.d0;
    s.start = call.start;
    s.end = call.end;
    if (call.result.run.reason != StopReason::stop_condition) {
        s.error = "the call did not return: " + call.result.run.message;
        return s;
    }
    size_t i = 0;
    SpeedReadRecord r;
    s.error = parse_speed_read(call.rows, i, r);
    if (s.error.empty() && i != call.rows.size()) s.error = "accesses after the speed read's last";
    if (!s.error.empty()) {
        s.error += " of\n" + listing(s.accesses, board);
        return s;
    }
    s.cap = r.cap;
    s.load = r.load;
    s.intstat = r.intstat;
    s.stat = r.stat;
    s.stat_read = r.stat_read;
    s.window_seen = r.window_seen;
    return s;
}

TEST(SpeedRead, IgnoresAWindowThatEndedBeforeTheCall)
{
    auto board = motor_board();
    call_ok(*board, "ajustar_velocidad_PWM1", {{}, {3.0}});
    board->idle_for(0.1);
    // A window has ended and its flag is up when the call starts.
    board->bus_write(reg::QEI_SET, reg::TIM_Int);
    ASSERT_NE(board->qei().intstat() & reg::TIM_Int, 0u);
    const size_t windows_before = board->windows().size();

    const SpeedRead s = read_speed(*board);
    ASSERT_EQ(s.error, "");
    ASSERT_GT(board->windows().size(), windows_before) << "the read did not wait for a window";
    const WindowRecord &w = board->windows()[windows_before];
    EXPECT_GT(w.cycle, s.start);
    EXPECT_GE(s.window_seen, w.cycle) << "TIM_Int was taken before the next window ended";
    EXPECT_EQ(board->windows().size(), windows_before + 1) << "the read waited for more than one window";
    EXPECT_EQ(s.cap, w.edges) << "CAP is not the count of the window waited for";
    // It waits no longer than one window.
    EXPECT_LE(board->clock().pclk_at(s.window_seen) - board->clock().pclk_at(s.start), kWindowTicks);
}

struct SignCase {
    const char *name;
    double drive;                     // control signal before the read
    bool stop_after;                  // stop the motor and let it come to rest
    uint32_t load;                    // 0: keep the firmware's
    uint32_t set_flags, clear_flags;  // INTSTAT flags changed before the read
    bool negative;                    // expected sign bit of the result
    bool zero;                        // expected count of 0
};

TEST(SpeedRead, ConvertsEachWindowAndAppliesTheDirectionRule)
{
    const SignCase cases[] = {
        {"forward", 3.0, false, 0, 0, 0, false, false},
        {"forward with DIR_Int set", 3.0, false, 0, reg::DIR_Int, 0, false, false},
        {"reverse", -3.0, false, 0, 0, 0, true, false},
        {"reverse with DIR_Int cleared", -3.0, false, 0, 0, reg::DIR_Int, false, false},
        {"at rest", 0.0, false, 0, 0, 0, false, true},
        {"at rest after reversing", -3.0, true, 0, 0, 0, true, true},
        {"forward, half window", 4.0, false, 15000, 0, 0, false, false},
        // LOAD << 11 no longer fits in 32 bits; the register arithmetic wraps.
        {"forward, long window", 1.0, false, 2200000, 0, 0, false, false},
    };
    for (const SignCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto board = motor_board();
        if (c.load != 0) board->bus_write(reg::QEI_LOAD, c.load);
        call_ok(*board, "ajustar_velocidad_PWM1", {{}, {c.drive}});
        board->idle_for(0.15);
        if (c.stop_after) {
            call_ok(*board, "parar_motor");
            board->idle_for(0.6);
        }
        if (c.set_flags) board->bus_write(reg::QEI_SET, c.set_flags);
        if (c.clear_flags) board->bus_write(reg::QEI_CLR, c.clear_flags);

        const SpeedRead s = read_speed(*board);
        ASSERT_EQ(s.error, "");
        EXPECT_EQ(s.load, c.load != 0 ? c.load : 30000u);
        if (c.zero) {
            ASSERT_EQ(s.cap, 0u) << "the motor was meant to be at rest";
        } else {
            ASSERT_GT(s.cap, 0u) << "the motor was meant to turn";
        }
        const double expected = speed_of_window(s.cap, s.load, s.intstat, s.stat);
        EXPECT_TRUE(same_bits(s.result, expected)) << "got " << s.result << ", expected " << expected;
        EXPECT_EQ(std::signbit(s.result), c.negative) << s.result;
        if (c.zero) {
            EXPECT_EQ(s.result, 0.0);
        }
    }
}

// ---------------------------------------------------------------- run timer

TEST(RunTimer, FlagRisesOnePclkAfterTheLastCountAndChecksLeaveItSet)
{
    for (const unsigned ms : {3000u, 5u}) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        auto board = started_board();
        const TracedCall arm = call_traced(*board, "programar_interrupcion_de_milisegundos_con_timer0", {{ms}, {}});
        ASSERT_EQ(arm.result.run.reason, StopReason::stop_condition);
        ASSERT_FALSE(arm.rows.empty());
        ASSERT_EQ(as_access(arm.rows.back()), write_of(reg::T0_TCR, 1));
        const PclkTick started = board->clock().pclk_at(arm.rows.back().cycle);

        const TracedCall first = call_traced(*board, "comprobar_interrupcion_del_timer0");
        EXPECT_EQ(first.result.r0, 0u) << "the flag is up right after arming";
        EXPECT_EQ(as_accesses(first.rows), (std::vector<Access>{read_of(reg::T0_IR, 0)}));

        // TC reaches ms - 1 after that many counts of 60000 peripheral
        // clocks; the flag follows one clock later and the counter stops.
        const PclkTick flag = started + uint64_t(ms - 1) * 60000 + 1;
        board->sync_to(board->clock().cycle_at_pclk(flag - 1));
        EXPECT_EQ(board->timer0().ir() & 1u, 0u) << "the flag rose early";
        board->sync_to(board->clock().cycle_at_pclk(flag));
        EXPECT_EQ(board->timer0().ir() & 1u, 1u) << "the flag did not rise on time";
        EXPECT_FALSE(board->timer0().counter().enabled) << "the counter did not stop at the match";
        EXPECT_EQ(board->timer0().counter().tc, ms - 1);

        board->idle_for(board->clock().seconds_at(board->clock().cycle_at_pclk(flag)) - board->clock().seconds() +
                        1e-3);
        for (int check = 0; check < 2; ++check) {
            const TracedCall later = call_traced(*board, "comprobar_interrupcion_del_timer0");
            EXPECT_EQ(later.result.r0, 1u);
            EXPECT_EQ(as_accesses(later.rows), (std::vector<Access>{read_of(reg::T0_IR, 1)}))
                << "checking must only read the flag";
        }
        EXPECT_EQ(board->timer0().ir() & 1u, 1u);
    }
}

// ---------------------------------------------------------------- serial link

std::unique_ptr<Board> serial_board(HostScript script, ScriptedHost *&host)
{
    auto board = started_board();
    auto h = std::make_unique<ScriptedHost>(std::move(script));
    host = h.get();
    board->set_host(std::move(h));
    call_ok(*board, "inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit", {{9600}, {}});
    return board;
}

HostScript sending(std::vector<HostScript::Send> sends)
{
    HostScript s;
    s.sends = std::move(sends);
    s.request_second_log = false;
    return s;
}

void expect_byte_wide_uart_accesses(const std::vector<MmioAccess> &rows)
{
    for (const MmioAccess &r : rows) {
        if (r.address >= reg::U0 && r.address < reg::U0 + 0x1000) {
            EXPECT_EQ(r.width, 1u) << r.name;
        }
    }
}

TEST(Serial, TransmitWaitsForAnEmptyHoldingRegisterAndNoLonger)
{
    ScriptedHost *host = nullptr;
    auto board = serial_board(sending({}), host);
    std::vector<TracedCall> calls;
    for (const char c : {'A', 'B', 'C'}) {
        calls.push_back(call_traced(*board, "transmitir_dato_uart0", {{static_cast<uint32_t>(c)}, {}}));
        ASSERT_EQ(calls.back().result.run.reason, StopReason::stop_condition);
        expect_byte_wide_uart_accesses(calls.back().rows);
    }
    // 'A' goes to the shift register at once and 'B' into the FIFO, which
    // keeps THRE clear until 'A' is out on the line and 'B' moves on; only
    // then may 'C' be written.
    const std::vector<Access> straight_a = as_accesses(calls[0].rows);
    ASSERT_EQ(straight_a.size(), 2u) << listing(straight_a, *board);
    EXPECT_EQ(straight_a[0].address, reg::U0_LSR);
    EXPECT_NE(straight_a[0].value & reg::LSR_THRE, 0u);
    EXPECT_EQ(straight_a[1], write_of(reg::U0_THR, 'A', 1));
    const std::vector<Access> straight_b = as_accesses(calls[1].rows);
    ASSERT_EQ(straight_b.size(), 2u) << listing(straight_b, *board);
    EXPECT_NE(straight_b[0].value & reg::LSR_THRE, 0u);
    EXPECT_EQ(straight_b[1], write_of(reg::U0_THR, 'B', 1));

    const std::vector<MmioAccess> &c_rows = calls[2].rows;
    ASSERT_GE(c_rows.size(), 3u);
    for (size_t i = 0; i + 2 < c_rows.size(); ++i) {
        EXPECT_EQ(c_rows[i].address, reg::U0_LSR);
        EXPECT_EQ(c_rows[i].value & reg::LSR_THRE, 0u) << "a poll before the last saw THRE";
    }
    EXPECT_EQ(c_rows[c_rows.size() - 2].address, reg::U0_LSR);
    EXPECT_NE(c_rows[c_rows.size() - 2].value & reg::LSR_THRE, 0u);
    EXPECT_EQ(as_access(c_rows.back()), write_of(reg::U0_THR, 'C', 1));

    const PclkTick a_written = board->clock().pclk_at(calls[0].rows.back().cycle);
    const PclkTick b_written = board->clock().pclk_at(calls[1].rows.back().cycle);
    const PclkTick c_written = board->clock().pclk_at(c_rows.back().cycle);
    EXPECT_LT(b_written, a_written + kFrameTicks) << "'B' waited for the shift register";
    EXPECT_GE(c_written, a_written + kFrameTicks) << "'C' was written into a full FIFO";
    EXPECT_LT(c_written, a_written + kFrameTicks + kBitTicks) << "'C' waited longer than needed";

    board->drain();
    EXPECT_EQ(host->received_text(), "ABC");
}

TEST(Serial, StringsAreSentUpToTheFirstZeroByte)
{
    struct Case {
        const char *name;
        std::string bytes;  // as stored, terminator included
        std::string sent;
    };
    const Case cases[] = {
        {"empty", std::string("\0", 1), ""},
        {"embedded zero", std::string("ab\0cd\0", 6), "ab"},
        {"one line", std::string("-3.00\n\0", 7), "-3.00\n"},
        {"longer than the FIFO", std::string("0123456789abcdefghijklmnopqrstuvwxyzABCD\0", 41),
         "0123456789abcdefghijklmnopqrstuvwxyzABCD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost *host = nullptr;
        auto board = serial_board(sending({}), host);
        board->write_memory(kScratchText, c.bytes.data(), c.bytes.size());
        const TracedCall call = call_traced(*board, "transmitir_cadena_uart0", {{kScratchText}, {}});
        ASSERT_EQ(call.result.run.reason, StopReason::stop_condition) << call.result.run.message;
        expect_byte_wide_uart_accesses(call.rows);
        // Every byte is written right after a status read that saw THRE,
        // and nothing else is touched.
        std::string written;
        for (size_t i = 0; i < call.rows.size(); ++i) {
            const MmioAccess &r = call.rows[i];
            if (r.write) {
                ASSERT_EQ(r.address, reg::U0_THR);
                ASSERT_GT(i, 0u);
                EXPECT_EQ(call.rows[i - 1].address, reg::U0_LSR);
                EXPECT_FALSE(call.rows[i - 1].write);
                EXPECT_NE(call.rows[i - 1].value & reg::LSR_THRE, 0u);
                written += static_cast<char>(r.value);
            } else {
                EXPECT_EQ(r.address, reg::U0_LSR);
            }
        }
        EXPECT_EQ(written, c.sent);
        if (c.sent.empty()) {
            EXPECT_TRUE(call.rows.empty()) << "an empty string touched the UART";
        }
        board->drain();
        EXPECT_EQ(host->received_text(), c.sent);
        EXPECT_EQ(board->uart0().bytes_lost_on_receive(), 0u);
    }
}

TEST(Serial, ReceiveWaitsForAByteToArrive)
{
    ScriptedHost *host = nullptr;
    const double send_at = 0.002;
    auto board = serial_board(sending({{send_at, "Q"}}), host);
    ASSERT_LT(board->clock().seconds(), send_at);
    const TracedCall call = call_traced(*board, "recibir_dato_uart0");
    ASSERT_EQ(call.result.run.reason, StopReason::stop_condition) << call.result.run.message;
    EXPECT_EQ(call.result.r0 & 0xFFu, static_cast<uint32_t>('Q'));
    expect_byte_wide_uart_accesses(call.rows);

    const std::vector<MmioAccess> &rows = call.rows;
    ASSERT_GE(rows.size(), 3u);
    for (size_t i = 0; i + 2 < rows.size(); ++i) {
        EXPECT_EQ(rows[i].address, reg::U0_LSR);
        EXPECT_EQ(rows[i].value & reg::LSR_RDR, 0u) << "a poll before the last saw RDR";
    }
    EXPECT_EQ(rows[rows.size() - 2].address, reg::U0_LSR);
    EXPECT_NE(rows[rows.size() - 2].value & reg::LSR_RDR, 0u);
    EXPECT_EQ(as_access(rows.back()), read_of(reg::U0_RBR, 'Q', 1));
    // The board's receiver samples the stop bit 9.5 of its own bit times
    // after the start edge: divisor 390 makes those slightly shorter than
    // the host's 9600 Bd ones, so the byte is in before the host's stop bit
    // is half over.
    const double read_at = board->clock().seconds_at(rows.back().cycle);
    const double bit = static_cast<double>(kBitTicks) / 60e6;
    EXPECT_GE(read_at, send_at + 9.5 * bit - 1e-9) << "read before the byte arrived";
    EXPECT_LT(read_at, send_at + 9.5 * bit + bit) << "read long after the byte arrived";
}

TEST(Serial, ReceivedBytesComeOutOldestFirst)
{
    ScriptedHost *host = nullptr;
    auto board = serial_board(sending({{0.002, "xyz"}}), host);
    board->idle_for(0.01);
    for (const char expected : {'x', 'y', 'z'}) {
        const TracedCall call = call_traced(*board, "recibir_dato_uart0");
        ASSERT_EQ(call.result.run.reason, StopReason::stop_condition) << call.result.run.message;
        EXPECT_EQ(static_cast<char>(call.result.r0), expected);
        ASSERT_EQ(call.rows.size(), 2u) << "waited although a byte was there";
        EXPECT_EQ(call.rows[0].address, reg::U0_LSR);
        EXPECT_NE(call.rows[0].value & reg::LSR_RDR, 0u);
        EXPECT_EQ(as_access(call.rows[1]), read_of(reg::U0_RBR, static_cast<uint32_t>(expected), 1));
        expect_byte_wide_uart_accesses(call.rows);
    }
}

}  // namespace
}  // namespace speedlab::fwtest

// The chip's peripheral models against the register facts of the LPC4078,
// one model at a time on a bare clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "lpc4078/pwm1.h"
#include "lpc4078/qei.h"
#include "lpc4078/serial_line.h"
#include "lpc4078/syscon.h"
#include "lpc4078/timer0.h"
#include "lpc4078/uart0.h"

namespace speedlab {
namespace {

class Recorder : public Diagnostics {
public:
    void fault(const std::string &m) override { faults.push_back(m); }
    void warning(const std::string &m) override { warnings.push_back(m); }
    std::vector<std::string> faults, warnings;
};

// 120 MHz CPU, 60 MHz PCLK, as the board's start-up leaves them.
ClockRates board_rates()
{
    return ClockRates{120000000, 1, 2};
}

// ------------------------------------------------------------------ clock

TEST(Clock, PeripheralClockFollowsTheDividersExactly)
{
    Clock clock;
    EXPECT_EQ(clock.rates().pclk_hz(), 3000000u) << "reset: IRC 12 MHz, PCLKSEL 4";
    clock.advance(400);                 // 400 CPU cycles at 12 MHz = 100 PCLK cycles at 3 MHz
    EXPECT_EQ(clock.pclk(), 100u);
    clock.set_rates(board_rates());
    clock.advance(1200);                // 10 us at 120 MHz
    EXPECT_EQ(clock.pclk(), 100u + 600u);
    EXPECT_NEAR(clock.seconds(), 400 / 12e6 + 10e-6, 1e-12);
    // The inverse: the first cycle at which a tick has been counted.
    const Cycle c = clock.cycle_at_pclk(clock.pclk() + 7);
    EXPECT_EQ(clock.pclk_at(c), clock.pclk() + 7);
    EXPECT_EQ(clock.pclk_at(c - 1), clock.pclk() + 6);
}

// ------------------------------------------------------------------ SYSCON

struct SysconFixture : ::testing::Test {
    Clock clock;
    Recorder diag;
    uint32_t pconp_seen = 0;
    Syscon syscon{clock, diag, [this](uint32_t v) { pconp_seen = v; }};

    void at(double seconds)
    {
        const Cycle c = clock.cycle_at_seconds(seconds);
        clock.advance(c - clock.now());
        syscon.advance_to(clock.now());
    }
    uint32_t reg(uint32_t offset) { return syscon.read(offset, 4); }
    void set(uint32_t offset, uint32_t v) { syscon.write(offset, 4, v); }
    void start_oscillator_and_pll()
    {
        set(0x1A0, 0x20);                         // SCS.OSCEN
        at(clock.seconds() + 1.1e-3);
        set(0x10C, 1);                            // CLKSRCSEL: main oscillator
        set(0x084, 9);                            // M = 10
        set(0x080, 1);
        set(0x08C, 0xAA);
        set(0x08C, 0x55);
    }
};

TEST_F(SysconFixture, OscillatorBecomesReadyAfterItsStartUpTime)
{
    set(0x1A0, 0x20);
    at(0.5e-3);
    EXPECT_EQ(reg(0x1A0) & 0x40, 0u);
    at(1.0e-3 + 1e-6);
    EXPECT_EQ(reg(0x1A0) & 0x40, 0x40u);
}

TEST_F(SysconFixture, PllLocksOnlyAfterACompleteFeed)
{
    set(0x1A0, 0x20);
    at(1.1e-3);
    set(0x10C, 1);
    set(0x084, 9);
    set(0x080, 1);
    set(0x08C, 0xAA);
    set(0x08C, 0x56);                             // a broken feed changes nothing
    at(clock.seconds() + 1e-3);
    EXPECT_EQ(reg(0x088), 0u);
    set(0x08C, 0xAA);
    set(0x08C, 0x55);
    EXPECT_EQ(reg(0x088), 0x109u) << "enabled with MSEL 9, not yet locked";
    at(clock.seconds() + 101e-6);
    EXPECT_EQ(reg(0x088), 0x509u) << "PLOCK after the lock time";
    EXPECT_TRUE(diag.faults.empty());
}

TEST_F(SysconFixture, TheBoardsRecipeGives120And60MHz)
{
    start_oscillator_and_pll();
    at(clock.seconds() + 0.2e-3);
    set(0x1B0, 3);
    set(0x000, 0x403A);
    set(0x104, 0x101);
    set(0x1A8, 2);
    EXPECT_TRUE(diag.faults.empty()) << diag.faults.front();
    EXPECT_EQ(clock.rates().cpu_hz(), 120000000u);
    EXPECT_EQ(clock.rates().pclk_hz(), 60000000u);
}

TEST_F(SysconFixture, ClockMistakesAreFaults)
{
    struct Case {
        const char *name;
        bool wait_for_lock;
        uint32_t pboost, flashcfg;
        const char *expected;
    };
    const Case cases[] = {
        {"unlocked PLL", false, 3, 0x403A, "not locked"},
        {"no power boost", true, 0, 0x403A, "power boost"},
        {"flash too fast", true, 3, 0x303A, "FLASHTIM"},
        {"reserved bits lost", true, 3, 0x4000, "reserved bits"},
    };
    for (const Case &c : cases) {
        Clock fresh;
        Recorder d;
        Syscon s(fresh, d, [](uint32_t) {});
        auto set_reg = [&](uint32_t o, uint32_t v) { s.write(o, 4, v); };
        auto wait = [&](double dt) {
            fresh.advance(fresh.cycle_at_seconds(fresh.seconds() + dt) - fresh.now());
            s.advance_to(fresh.now());
        };
        set_reg(0x1A0, 0x20);
        wait(1.1e-3);
        set_reg(0x10C, 1);
        set_reg(0x084, 9);
        set_reg(0x080, 1);
        set_reg(0x08C, 0xAA);
        set_reg(0x08C, 0x55);
        if (c.wait_for_lock) wait(0.2e-3);
        set_reg(0x1B0, c.pboost);
        set_reg(0x000, c.flashcfg);
        set_reg(0x104, 0x101);
        ASSERT_FALSE(d.faults.empty()) << c.name << " was accepted";
        EXPECT_NE(d.faults.front().find(c.expected), std::string::npos) << c.name << ": " << d.faults.front();
    }
}

TEST_F(SysconFixture, PconpWritesReachTheBoard)
{
    EXPECT_EQ(reg(0x0C4), 0x0408829Eu) << "reset value";
    set(0x0C4, 0x0408829Eu | (1u << 18));
    EXPECT_EQ(pconp_seen, 0x0408829Eu | (1u << 18));
}

// ------------------------------------------------------------------ TIMER0

struct TimerFixture : ::testing::Test {
    Clock clock;
    Recorder diag;
    Timer0 timer{clock, diag};
    TimerFixture() { clock.set_rates(board_rates()); }
    void to_tick(PclkTick t)
    {
        clock.advance(clock.cycle_at_pclk(t) - clock.now());
        timer.advance_to(clock.now());
    }
};

TEST_F(TimerFixture, StopsOnMatchWithTheFlagOnePclkLater)
{
    const PclkTick start = clock.pclk();
    timer.write(0x0C, 4, 59999);    // PR
    timer.write(0x18, 4, 2999);     // MR0
    timer.write(0x14, 4, 7);        // MCR: flag, reset, stop
    timer.write(0x04, 4, 1);        // TCR: enable
    const PclkTick match = start + 2999ull * 60000ull;   // TC becomes 2999
    to_tick(match);
    EXPECT_EQ(timer.read(0x08, 4), 2999u);
    EXPECT_EQ(timer.read(0x00, 4), 0u) << "the flag comes one PCLK after the match";
    EXPECT_EQ(timer.read(0x04, 4), 1u);
    to_tick(match + 1);
    EXPECT_EQ(timer.read(0x00, 4), 1u);
    EXPECT_EQ(timer.read(0x04, 4), 0u) << "stopped";
    to_tick(match + 10 * 60000);
    EXPECT_EQ(timer.read(0x08, 4), 2999u) << "TC keeps the match value";
    EXPECT_EQ(timer.read(0x00, 4), 1u) << "reading leaves the flag set";
}

TEST_F(TimerFixture, InterruptRegisterIsWriteOneToClear)
{
    timer.write(0x18, 4, 3);
    timer.write(0x1C, 4, 5);
    timer.write(0x14, 4, (1u << 0) | (1u << 3));   // flags on MR0 and MR1
    timer.write(0x04, 4, 1);
    to_tick(clock.pclk() + 10);
    ASSERT_EQ(timer.read(0x00, 4), 3u);
    timer.write(0x00, 4, 0);                        // zeros change nothing
    EXPECT_EQ(timer.read(0x00, 4), 3u);
    timer.write(0x00, 4, 2);
    EXPECT_EQ(timer.read(0x00, 4), 1u);
}

TEST_F(TimerFixture, ResetOnMatchGivesAPeriodOfMrPlusOneCounts)
{
    timer.write(0x0C, 4, 59);       // 1 us per count
    timer.write(0x18, 4, 999);
    timer.write(0x14, 4, 3);        // flag and reset on MR0
    timer.write(0x04, 4, 1);
    const PclkTick start = clock.pclk();
    to_tick(start + 999 * 60);
    EXPECT_EQ(timer.read(0x08, 4), 999u);
    to_tick(start + 1000 * 60 - 1);
    EXPECT_EQ(timer.read(0x08, 4), 999u) << "TC holds the match value for a full count";
    to_tick(start + 1000 * 60);
    EXPECT_EQ(timer.read(0x08, 4), 0u);
    to_tick(start + 2000 * 60 + 30);
    EXPECT_EQ(timer.read(0x08, 4), 0u);
    EXPECT_EQ(timer.read(0x00, 4) & 1u, 1u);
}

// ------------------------------------------------------------------ PWM1

struct PwmFixture : ::testing::Test {
    Clock clock;
    Recorder diag;
    Pwm1 pwm{clock, diag};
    PclkTick start = 0;
    PwmFixture()
    {
        clock.set_rates(board_rates());
        pwm.set_powered(true);
        // As the board's firmware sets it up: 1 us counts, 500 us period.
        pwm.write(0x04, 4, 0);
        pwm.write(0x0C, 4, 59);
        pwm.write(0x18, 4, 499);
        pwm.write(0x1C, 4, 100);
        pwm.write(0x20, 4, 0);
        pwm.write(0x14, 4, 2);
        pwm.write(0x4C, 4, 0x600);
        pwm.write(0x50, 4, 7);
        start = clock.pclk();
        pwm.write(0x04, 4, 9);
    }
    void to_tick(PclkTick t)
    {
        clock.advance(clock.cycle_at_pclk(t) - clock.now());
        pwm.advance_to(clock.now());
    }
    // Microseconds output n is high in the period starting at `period_start`.
    unsigned high_us(unsigned n, PclkTick period_start) const
    {
        unsigned high = 0;
        for (unsigned us = 0; us < 500; ++us) high += pwm.output_at(n, period_start + us * 60 + 30) ? 1 : 0;
        return high;
    }
};

TEST_F(PwmFixture, SingleEdgeDutyIsMrMicroseconds)
{
    EXPECT_EQ(high_us(1, start), 100u);
    EXPECT_EQ(high_us(2, start), 0u) << "MR2 = 0 keeps the output low";
    to_tick(start + 30000);
    EXPECT_EQ(pwm.counter().tc, 0u) << "period of 500 counts";
}

TEST_F(PwmFixture, NewMatchValuesWaitForLerAndThePeriodEnd)
{
    // The set-up's LER = 7 is used up by the first period's end.
    to_tick(start + 30000 + 100 * 60);
    EXPECT_EQ(pwm.read(0x50, 4), 0u) << "LER bits clear after the transfer";
    pwm.write(0x1C, 4, 250);                        // MR1 without LER
    to_tick(start + 60000 + 5);
    EXPECT_EQ(pwm.active_match(1), 100u) << "not latched without LER";
    pwm.write(0x50, 4, 6);                          // LER for MR1 and MR2
    pwm.write(0x20, 4, 40);
    // Still the old values until the next period starts...
    EXPECT_EQ(high_us(1, start + 60000), 100u);
    EXPECT_EQ(pwm.active_match(2), 0u);
    // ...then both at once; the prediction ahead of time and the model agree.
    EXPECT_EQ(high_us(1, start + 90000), 250u);
    EXPECT_EQ(high_us(2, start + 90000), 40u);
    to_tick(start + 90000);
    EXPECT_EQ(pwm.active_match(1), 250u);
    EXPECT_EQ(pwm.active_match(2), 40u);
    EXPECT_EQ(high_us(1, start + 90000), 250u);
}

TEST_F(PwmFixture, PredictedOutputEdgesAreTheOnlyChanges)
{
    // The bench holds its inputs until the next edge the PWM predicts: every
    // tick where an output changes must be one of them, in this period and
    // in later ones with new values pending the latch.
    to_tick(start + 30000 + 10);
    pwm.write(0x1C, 4, 499);                        // falls at the period's last count
    pwm.write(0x20, 4, 37);
    pwm.write(0x50, 4, 6);
    const PclkTick from = start + 30000 + 10, to = start + 5 * 30000;
    PclkTick predicted = pwm.next_output_change(from);
    bool high1 = pwm.output_at(1, from), high2 = pwm.output_at(2, from);
    unsigned changes = 0;
    for (PclkTick t = from + 1; t < to; ++t) {
        const bool now1 = pwm.output_at(1, t), now2 = pwm.output_at(2, t);
        if (now1 != high1 || now2 != high2) {
            ++changes;
            ASSERT_EQ(t, predicted) << "an output changed at tick " << t - start << " without warning";
        }
        if (t == predicted) predicted = pwm.next_output_change(t);
        ASSERT_GT(predicted, t);
        high1 = now1;
        high2 = now2;
    }
    // The current period's fall of output 1; then three periods in which
    // both rise together and fall apart.
    EXPECT_EQ(changes, 1u + 3u * 3u);
}

TEST_F(PwmFixture, MatchBeyondThePeriodIsFullDrive)
{
    pwm.write(0x1C, 4, 600);
    pwm.write(0x50, 4, 2);
    to_tick(start + 30000);
    EXPECT_EQ(high_us(1, start + 30000), 500u);
}

TEST_F(PwmFixture, DisabledOutputDrivesNothing)
{
    pwm.write(0x4C, 4, 0x400);                      // only output 2 enabled
    EXPECT_EQ(high_us(1, start), 0u);
}

// ------------------------------------------------------------------ QEI

struct QeiFixture : ::testing::Test {
    Clock clock;
    Recorder diag;
    Qei qei{clock, diag};
    std::vector<QeiWindow> windows;
    bool a = false, b = false;
    QeiFixture()
    {
        clock.set_rates(board_rates());
        qei.set_powered(true);
        qei.on_window([this](const QeiWindow &w) { windows.push_back(w); });
        qei.write(0xFE8, 4, 0xFFFF);
        qei.write(0x008, 4, 4);          // both phases, 4 counts per line
        qei.write(0x028, 4, 30000);
        qei.write(0x03C, 4, 3);
        qei.write(0x040, 4, 3);
        qei.write(0x000, 4, 4);          // RESV: window starts now
    }
    void to_tick(PclkTick t)
    {
        clock.advance(clock.cycle_at_pclk(t) - clock.now());
        qei.advance_to(clock.now());
    }
    // One quadrature step forward (+1) or back (-1) at `tick`.
    void step(int direction, PclkTick tick)
    {
        static const bool seq[4][2] = {{false, false}, {true, false}, {true, true}, {false, true}};
        int index = a ? (b ? 2 : 1) : (b ? 3 : 0);
        index = (index + (direction > 0 ? 1 : 3)) % 4;
        a = seq[index][0];
        b = seq[index][1];
        qei.set_inputs(tick, a, b);
    }
};

TEST_F(QeiFixture, WindowIsLoadPlusOneCyclesAndCapturesItsEdges)
{
    const PclkTick t0 = clock.pclk();
    EXPECT_EQ(qei.read(0x034, 4), 0xFFFFFFFFu) << "RESV sets CAP";
    for (int i = 0; i < 55; ++i) step(+1, t0 + 100 + 500 * static_cast<PclkTick>(i));
    to_tick(t0 + 30000);
    EXPECT_EQ(qei.read(0xFE0, 4) & Qei::TIM_Int, 0u) << "the window lasts LOAD + 1 cycles";
    to_tick(t0 + 30001);
    EXPECT_EQ(qei.read(0xFE0, 4) & Qei::TIM_Int, Qei::TIM_Int);
    EXPECT_EQ(qei.read(0x034, 4), 55u);
    EXPECT_EQ(qei.read(0x030, 4), 0u);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].end_tick, t0 + 30001);
    // Next window: nothing moved.
    to_tick(t0 + 2 * 30001);
    EXPECT_EQ(qei.read(0x034, 4), 0u);
    EXPECT_EQ(qei.read(0x00C, 4), 0u) << "MAXPOS 0 keeps POS at 0";
}

TEST_F(QeiFixture, ReversalSetsDirAndDirInt)
{
    const PclkTick t0 = clock.pclk();
    step(+1, t0 + 10);
    step(+1, t0 + 20);
    to_tick(t0 + 100);
    EXPECT_EQ(qei.read(0x004, 4), 0u) << "forward";
    EXPECT_EQ(qei.read(0xFE0, 4) & Qei::DIR_Int, 0u);
    step(-1, t0 + 200);
    to_tick(t0 + 300);
    EXPECT_EQ(qei.read(0x004, 4), 1u);
    EXPECT_EQ(qei.read(0xFE0, 4) & Qei::DIR_Int, Qei::DIR_Int);
    qei.write(0xFE8, 4, Qei::TIM_Int);              // clearing TIM_Int leaves DIR_Int
    EXPECT_EQ(qei.read(0xFE0, 4) & Qei::DIR_Int, Qei::DIR_Int);
}

TEST_F(QeiFixture, FilterDelaysEdgesAndDropsGlitches)
{
    const PclkTick t0 = clock.pclk();
    qei.set_inputs(t0 + 10, true, false);           // A rises...
    qei.set_inputs(t0 + 12, false, false);          // ...and falls 2 cycles later: a glitch
    qei.set_inputs(t0 + 20, true, false);           // a real edge
    to_tick(t0 + 22);
    EXPECT_EQ(qei.read(0x030, 4), 0u) << "not yet stable for 3 cycles";
    to_tick(t0 + 23);
    EXPECT_EQ(qei.read(0x030, 4), 1u);
}

// ------------------------------------------------------------------ UART0

struct UartFixture : ::testing::Test {
    Clock clock;
    Recorder diag;
    SerialLine tx, rx;
    Uart0 uart{clock, diag, tx, rx};
    UartFixture()
    {
        clock.set_rates(board_rates());
        uart.set_pins(true, true);
        uart.write(0x0C, 1, 0x83);
        uart.write(0x00, 1, 0x86);                  // divisor 390: 9615 baud at 60 MHz
        uart.write(0x04, 1, 0x01);
        uart.write(0x0C, 1, 0x03);
        uart.write(0x08, 1, 0x07);
    }
    void to_cycle(Cycle c)
    {
        clock.advance(c - clock.now());
        uart.advance_to(clock.now());
    }
    // Puts a frame on the RX line at `baud`, starting at `start`.
    Cycle send_to_board(Cycle start, uint8_t value, double baud)
    {
        const std::vector<bool> levels = frame_levels(value, FrameFormat{});
        const double bit = 120e6 / baud;
        for (size_t i = 0; i < levels.size(); ++i) rx.drive(start + static_cast<Cycle>(i * bit), levels[i]);
        const Cycle end = start + static_cast<Cycle>(levels.size() * bit);
        rx.drive(end, true);
        return end;
    }
};

TEST_F(UartFixture, BitTimeFollowsTheDivisorAndFractionalDivider)
{
    EXPECT_DOUBLE_EQ(uart.bit_ticks(), 16.0 * 390);
    const Cycle t0 = clock.now();
    uart.write(0x00, 1, 'A');
    EXPECT_EQ(uart.read(0x14, 1) & Uart0::LSR_TEMT, 0u);
    // 10 bits of 16 x 390 PCLK cycles = 62400 PCLK = 124800 CPU cycles.
    to_cycle(t0 + 124799);
    EXPECT_EQ(uart.read(0x14, 1) & Uart0::LSR_TEMT, 0u);
    to_cycle(t0 + 124800);
    EXPECT_EQ(uart.read(0x14, 1) & Uart0::LSR_TEMT, Uart0::LSR_TEMT);
    // DIVADDVAL 1 / MULVAL 2 stretches the bit by half.
    uart.write(0x28, 1, 0x21);
    EXPECT_DOUBLE_EQ(uart.bit_ticks(), 16.0 * 390 * 1.5);
}

TEST_F(UartFixture, TransmitHoldsOneByteBehindTheShiftRegister)
{
    uart.write(0x00, 1, 'a');
    EXPECT_EQ(uart.read(0x14, 1) & Uart0::LSR_THRE, Uart0::LSR_THRE) << "the first byte went to the shift register";
    uart.write(0x00, 1, 'b');
    EXPECT_EQ(uart.read(0x14, 1) & Uart0::LSR_THRE, 0u) << "the second waits in the FIFO";
}

TEST_F(UartFixture, ReceivesAtTheSameRateAndLosesBytesBeyondSixteen)
{
    Cycle t = clock.now() + 1000;
    for (int i = 0; i < 20; ++i) t = send_to_board(t, static_cast<uint8_t>('a' + i), 9600) + 100;
    to_cycle(t + 100000);
    EXPECT_EQ(uart.bytes_lost_on_receive(), 4u);
    const uint32_t lsr = uart.read(0x14, 1);
    EXPECT_EQ(lsr & (Uart0::LSR_RDR | Uart0::LSR_OE), Uart0::LSR_RDR | Uart0::LSR_OE);
    EXPECT_EQ(uart.read(0x14, 1) & Uart0::LSR_OE, 0u) << "reading LSR clears OE";
    std::string got;
    while (uart.read(0x14, 1) & Uart0::LSR_RDR) got += static_cast<char>(uart.read(0x00, 1));
    EXPECT_EQ(got, "abcdefghijklmnop") << "the first sixteen stay, oldest first";
}

TEST_F(UartFixture, AHostAtTheWrongRateDeliversGarbage)
{
    struct Case {
        double baud;
        bool clean;
    };
    for (const Case c : {Case{9600, true}, Case{9700, true}, Case{19200, false}, Case{4800, false}}) {
        Clock fresh;
        fresh.set_rates(board_rates());
        Recorder d;
        SerialLine t, r;
        Uart0 u(fresh, d, t, r);
        u.set_pins(true, true);
        u.write(0x0C, 1, 0x83);
        u.write(0x00, 1, 0x86);
        u.write(0x04, 1, 0x01);
        u.write(0x0C, 1, 0x03);
        u.write(0x08, 1, 0x07);
        const std::string sent = "S3.14";
        Cycle at = 1000;
        const double bit = 120e6 / c.baud;
        for (char ch : sent) {
            const std::vector<bool> levels = frame_levels(static_cast<uint8_t>(ch), FrameFormat{});
            for (size_t i = 0; i < levels.size(); ++i) r.drive(at + static_cast<Cycle>(i * bit), levels[i]);
            at += static_cast<Cycle>(levels.size() * bit);
            r.drive(at, true);
        }
        fresh.advance(at + 1000000);
        u.advance_to(fresh.now());
        std::string got;
        bool errors = false;
        while (u.read(0x14, 1) & Uart0::LSR_RDR) {
            errors = errors || (u.peek(0x14, 1) & (Uart0::LSR_FE | Uart0::LSR_PE | Uart0::LSR_BI));
            got += static_cast<char>(u.read(0x00, 1));
        }
        if (c.clean) {
            EXPECT_EQ(got, sent) << c.baud << " baud";
        } else {
            EXPECT_TRUE(got != sent || errors) << c.baud << " baud came through intact";
        }
    }
}

}  // namespace
}  // namespace speedlab

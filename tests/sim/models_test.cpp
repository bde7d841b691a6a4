// The chip's peripheral models against the register facts of the LPC4078,
// one model at a time on a bare clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/register_block.h"
#include "lpc4078/iocon.h"
#include "lpc4078/pwm1.h"
#include "lpc4078/qei.h"
#include "lpc4078/scb.h"
#include "lpc4078/syscon.h"
#include "lpc4078/timer0.h"
#include "lpc4078/uart0.h"
#include "wire/serial_line.h"

namespace speedlab {
namespace {

class Recorder : public Diagnostics {
public:
    void fault(const std::string &m) override { faults.push_back(m); }
    void warning(const std::string &m) override { warnings.push_back(m); }
    std::vector<std::string> faults, warnings;
};

// 120 MHz CPU, 60 MHz PCLK, as the board's start-up leaves them.
ClockRates board_rates() { return ClockRates{120000000, 1, 2}; }

// ------------------------------------------------------------------ clock

TEST(Clock, PeripheralClockFollowsTheDividersExactly)
{
    Clock clock;
    EXPECT_EQ(clock.rates().pclk_hz(), 3000000u) << "reset: IRC 12 MHz, PCLKSEL 4";
    clock.advance(400);  // 400 CPU cycles at 12 MHz = 100 PCLK cycles at 3 MHz
    EXPECT_EQ(clock.pclk(), 100u);
    clock.set_rates(board_rates());
    clock.advance(1200);  // 10 us at 120 MHz
    EXPECT_EQ(clock.pclk(), 100u + 600u);
    EXPECT_NEAR(clock.seconds(), 400 / 12e6 + 10e-6, 1e-12);
    // The inverse: the first cycle at which a tick has been counted.
    const Cycle c = clock.cycle_at_pclk(clock.pclk() + 7);
    EXPECT_EQ(clock.pclk_at(c), clock.pclk() + 7);
    EXPECT_EQ(clock.pclk_at(c - 1), clock.pclk() + 6);
}

TEST(Clock, EarlierCyclesKeepTheTimesTheyHad)
{
    Clock clock;
    clock.advance(400);  // 12 MHz CPU, 3 MHz PCLK
    clock.set_rates(board_rates());
    clock.advance(1200);  // 120 MHz CPU, 60 MHz PCLK
    clock.set_rates(ClockRates{120000000, 2, 4});
    clock.advance(400);  // 60 MHz CPU, 30 MHz PCLK
    struct Case {
        Cycle cycle;
        double seconds;
        PclkTick pclk;
    };
    const Case cases[] = {
        {0, 0.0, 0},
        {203, 203 / 12e6, 50},
        {400, 400 / 12e6, 100},
        {1000, 400 / 12e6 + 600 / 120e6, 400},
        {1600, 400 / 12e6 + 1200 / 120e6, 700},
        {1999, 400 / 12e6 + 1200 / 120e6 + 399 / 60e6, 899},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(clock.seconds_at(c.cycle), c.seconds, 1e-15) << "cycle " << c.cycle;
        EXPECT_EQ(clock.pclk_at(c.cycle), c.pclk) << "cycle " << c.cycle;
    }
    // The inverse conversions, for every tick and every cycle so far: the
    // first cycle that has counted a tick, the cycle a moment in it falls in.
    for (PclkTick t = 1; t <= clock.pclk(); ++t) {
        const Cycle c = clock.cycle_at_pclk(t);
        ASSERT_GE(clock.pclk_at(c), t) << "tick " << t;
        ASSERT_LT(clock.pclk_at(c - 1), t) << "tick " << t;
    }
    for (Cycle c = 1; c <= clock.now(); ++c) {
        const double within = (clock.seconds_at(c - 1) + clock.seconds_at(c)) / 2;
        ASSERT_EQ(clock.cycle_at_seconds(within), c);
    }
}

TEST(Clock, ConversionsRoundAsTheDividersSay)
{
    // From reset (the first segment starts at 0): the first cycle at or
    // after t is ceil(t * source / cdiv), worked out as the library's ceil
    // would, at whole cycles, just off them and far out; a cycle counts
    // cycle * cdiv / pdiv ticks, and a tick is first counted at
    // ceil(tick * pdiv / cdiv). Dividers that are powers of two and others.
    const ClockRates rates[] = {
        board_rates(), {120000000, 2, 4}, {120000000, 4, 6}, {120000000, 3, 5}, {96000000, 6, 4}, {12000000, 1, 3},
    };
    for (const ClockRates &r : rates) {
        SCOPED_TRACE(std::to_string(r.cpu_divider) + "/" + std::to_string(r.pclk_divider));
        Clock clock;
        clock.set_rates(r);
        const double f = static_cast<double>(r.source_hz) / r.cpu_divider;
        std::vector<double> times = {1e-9, 0.25, 3.0, 10.487545, 7.6e10, 7.7e10, 1.4e11};
        for (int k : {1, 2, 3, 1000, 123456789}) times.push_back(k / f);
        const size_t exact = times.size();
        for (size_t i = 0; i < exact; ++i) {
            times.push_back(std::nextafter(times[i], 0.0));
            times.push_back(std::nextafter(times[i], 1e300));
        }
        for (double t : times) {
            const double cycles = t * static_cast<double>(r.source_hz) / r.cpu_divider;
            const Cycle expected = cycles < 1.8e19 ? static_cast<Cycle>(std::ceil(cycles)) : kNever;
            EXPECT_EQ(clock.cycle_at_seconds(t), expected) << t;
        }
        EXPECT_EQ(clock.cycle_at_seconds(std::nan("")), kNever);
        clock.advance(1000000);
        for (Cycle c : {Cycle{1}, Cycle{2}, Cycle{3}, Cycle{7}, Cycle{1000}, Cycle{999999}}) {
            EXPECT_EQ(clock.pclk_at(c), c * r.cpu_divider / r.pclk_divider) << "cycle " << c;
        }
        for (PclkTick t : {PclkTick{1}, PclkTick{2}, PclkTick{5}, PclkTick{77}, PclkTick{1000001}}) {
            const uint64_t source = t * r.pclk_divider;
            EXPECT_EQ(clock.cycle_at_pclk(t), (source + r.cpu_divider - 1) / r.cpu_divider) << "tick " << t;
        }
    }
}

TEST(Clock, ConversionsBeyondSixtyFourBitsSaturate)
{
    struct Case {
        const char *name;
        ClockRates rates;
        bool to_pclk;
        uint64_t value;
    };
    const Case cases[] = {
        {"ticks of a far cycle, PCLK eight times the CPU clock", ClockRates{120000000, 8, 1}, true, kNever / 4},
        {"cycle of a far tick", board_rates(), false, kNever / 2 + 10},
    };
    for (const Case &c : cases) {
        Clock clock;
        clock.set_rates(c.rates);
        clock.advance(1000);
        const uint64_t got = c.to_pclk ? clock.pclk_at(c.value) : clock.cycle_at_pclk(c.value);
        EXPECT_EQ(got, kNever) << c.name;
    }
}

// The converter of a series of times gives the tick the two conversions
// give one after the other: for times all through the current segment and
// before it, at whole cycles and just off them, far out where the counts
// near 64 bits, and for rates of every kind, stopped clocks included.
TEST(Clock, ASeriesOfTimesConvertsToTheTicksOfTheirFirstCycles)
{
    const ClockRates rates[] = {
        board_rates(),    {120000000, 2, 4}, {120000000, 4, 6}, {120000000, 3, 5}, {96000000, 6, 4},
        {12000000, 1, 3}, {120000000, 8, 1}, {120000000, 0, 2}, {120000000, 1, 0}, {120000000, 70000, 3},
    };
    for (const ClockRates &r : rates) {
        SCOPED_TRACE(std::to_string(r.cpu_divider) + "/" + std::to_string(r.pclk_divider));
        Clock clock;
        clock.advance(4001);  // reset rates, then these from cycle 4001 on
        clock.set_rates(r);
        clock.advance(123457);
        const double start = clock.seconds_at(4001);
        const double f = r.cpu_divider ? static_cast<double>(r.source_hz) / r.cpu_divider : 1.0;
        std::vector<double> times = {0.0,       start / 3,          start, 1e-9,   start + 1e-9, 0.25, 3.0,
                                     10.487545, start + 0x1p40 / f, 1e4,   7.6e10, 1.4e11,       1e300};
        uint32_t seed = 777;
        for (int i = 0; i < 300; ++i) {
            seed = seed * 1103515245u + 12345u;
            const Cycle c = 4001 + (seed >> 8) % 5000000;
            times.push_back(start + static_cast<double>(c - 4001) / f);
        }
        const size_t exact = times.size();
        for (size_t i = 0; i < exact; ++i) {
            times.push_back(std::nextafter(times[i], 0.0));
            times.push_back(std::nextafter(times[i], 1e300));
        }
        times.push_back(std::nan(""));
        const Clock::PclkOfSeconds convert(clock);
        for (double t : times) {
            ASSERT_EQ(convert(t), clock.pclk_at(clock.cycle_at_seconds(t))) << t;
        }
    }
}

// ------------------------------------------------------------------ SYSCON

// Offsets as the chip's manual gives them.
namespace syscon_reg {
constexpr uint32_t FLASHCFG = 0x000, PLL0CON = 0x080, PLL0CFG = 0x084, PLL0STAT = 0x088, PLL0FEED = 0x08C,
                   PCONP = 0x0C4, PCONP1 = 0x0C8, CCLKSEL = 0x104, CLKSRCSEL = 0x10C, SCS = 0x1A0, PCLKSEL = 0x1A8,
                   PBOOST = 0x1B0;
constexpr uint32_t OSCEN = 1u << 5, OSCSTAT = 1u << 6, PLOCK = 1u << 10;
}  // namespace syscon_reg

// A SYSCON on its own clock, with the steps of the board's clock set-up.
struct SysconBench {
    Clock clock;
    Recorder diag;
    uint32_t pconp_seen = 0;
    Syscon syscon{clock, diag, [this](uint32_t v) { pconp_seen = v; }};

    void to_cycle(Cycle c)
    {
        clock.advance(c - clock.now());
        syscon.advance_to(clock.now());
    }
    void at(double seconds) { to_cycle(clock.cycle_at_seconds(seconds)); }
    void wait(double seconds) { at(clock.seconds() + seconds); }
    uint32_t reg(uint32_t offset) { return syscon.read(offset, 4); }
    void set(uint32_t offset, uint32_t v) { syscon.write(offset, 4, v); }

    void start_oscillator()
    {
        set(syscon_reg::SCS, syscon_reg::OSCEN);
        wait(1.1e-3);
        set(syscon_reg::CLKSRCSEL, 1);  // main oscillator
    }
    void feed_pll(uint32_t second_byte = 0x55)
    {
        set(syscon_reg::PLL0FEED, 0xAA);
        set(syscon_reg::PLL0FEED, second_byte);
    }
    // PLL0 at 10 x 12 MHz, enabled by a feed; not yet locked.
    void start_oscillator_and_pll()
    {
        start_oscillator();
        set(syscon_reg::PLL0CFG, 9);  // M = 10
        set(syscon_reg::PLL0CON, 1);
        feed_pll();
    }
    // The CPU on PLL0 undivided, with these boost and flash settings.
    void run_cpu_from_pll(uint32_t pboost, uint32_t flashcfg)
    {
        set(syscon_reg::PBOOST, pboost);
        set(syscon_reg::FLASHCFG, flashcfg);
        set(syscon_reg::CCLKSEL, 0x101);
    }
};

struct SysconFixture : ::testing::Test, SysconBench {};

TEST_F(SysconFixture, OscillatorBecomesReadyAfterItsStartUpTime)
{
    set(syscon_reg::SCS, syscon_reg::OSCEN);
    at(0.5e-3);
    EXPECT_EQ(reg(syscon_reg::SCS) & syscon_reg::OSCSTAT, 0u);
    at(1.0e-3 + 1e-6);
    EXPECT_EQ(reg(syscon_reg::SCS) & syscon_reg::OSCSTAT, syscon_reg::OSCSTAT);
}

TEST_F(SysconFixture, PllLocksOnlyAfterACompleteFeed)
{
    start_oscillator();
    set(syscon_reg::PLL0CFG, 9);
    set(syscon_reg::PLL0CON, 1);
    feed_pll(0x56);  // a broken feed changes nothing
    wait(1e-3);
    EXPECT_EQ(reg(syscon_reg::PLL0STAT), 0u);
    feed_pll();
    EXPECT_EQ(reg(syscon_reg::PLL0STAT), 0x109u) << "enabled with MSEL 9, not yet locked";
    wait(101e-6);
    EXPECT_EQ(reg(syscon_reg::PLL0STAT), 0x509u) << "PLOCK after the lock time";
    EXPECT_TRUE(diag.faults.empty());
}

TEST_F(SysconFixture, TheBoardsRecipeGives120And60MHz)
{
    start_oscillator_and_pll();
    wait(0.2e-3);
    run_cpu_from_pll(3, 0x403A);
    set(syscon_reg::PCLKSEL, 2);
    EXPECT_TRUE(diag.faults.empty()) << diag.faults.front();
    EXPECT_EQ(clock.rates().cpu_hz(), 120000000u);
    EXPECT_EQ(clock.rates().pclk_hz(), 60000000u);
}

TEST(Syscon, ClockMistakesAreFaults)
{
    struct Later {
        bool write;
        uint32_t offset, value;  // written once the CPU runs at 120 MHz
    };
    struct Case {
        const char *name;
        bool wait_for_lock;
        uint32_t pboost, flashcfg;
        Later later;
        const char *expected;
    };
    const Case cases[] = {
        {"unlocked PLL", false, 3, 0x403A, {}, "not locked"},
        {"no power boost", true, 0, 0x403A, {}, "power boost"},
        {"flash too fast", true, 3, 0x303A, {}, "FLASHTIM"},
        {"reserved bits lost", true, 3, 0x4000, {}, "reserved bits"},
        {"fewer flash wait states at 120 MHz", true, 3, 0x403A, {true, syscon_reg::FLASHCFG, 0x303A}, "FLASHTIM"},
        {"oscillator stopped under the CPU", true, 3, 0x403A, {true, syscon_reg::SCS, 0x00}, "stopped"},
    };
    for (const Case &c : cases) {
        SysconBench b;
        b.start_oscillator_and_pll();
        if (c.wait_for_lock) b.wait(0.2e-3);
        b.run_cpu_from_pll(c.pboost, c.flashcfg);
        if (c.later.write) {
            ASSERT_TRUE(b.diag.faults.empty()) << c.name << ": " << b.diag.faults.front();
            b.set(c.later.offset, c.later.value);
        }
        ASSERT_FALSE(b.diag.faults.empty()) << c.name << " was accepted";
        EXPECT_NE(b.diag.faults.front().find(c.expected), std::string::npos) << c.name << ": " << b.diag.faults.front();
    }
}

TEST(Syscon, StartUpTimesAreKeptThroughAClockChange)
{
    // The CPU clock is halved halfway through each wait: the deadline stays
    // where it was in time, and next_event() points at it.
    struct Case {
        const char *name;
        uint32_t status_offset, ready_bit;
        double wait;
    };
    const Case cases[] = {
        {"oscillator (SCS.OSCSTAT)", syscon_reg::SCS, syscon_reg::OSCSTAT, 1e-3},
        {"PLL0 (PLL0STAT.PLOCK)", syscon_reg::PLL0STAT, syscon_reg::PLOCK, 100e-6},
    };
    for (const Case &c : cases) {
        SysconBench b;
        if (c.status_offset == syscon_reg::PLL0STAT) {
            b.start_oscillator_and_pll();
        } else {
            b.set(syscon_reg::SCS, syscon_reg::OSCEN);
        }
        const double started = b.clock.seconds();
        b.wait(c.wait / 2);
        b.set(syscon_reg::CCLKSEL, 2);  // CPU clock divided by 2
        ASSERT_EQ(b.clock.rates().cpu_hz(), 6000000u) << c.name;
        const Cycle ready = b.syscon.next_event();
        EXPECT_NEAR(b.clock.seconds_at(ready), started + c.wait, 1 / 6e6) << c.name;
        b.to_cycle(ready - 1);
        EXPECT_EQ(b.reg(c.status_offset) & c.ready_bit, 0u) << c.name;
        b.to_cycle(ready);
        EXPECT_EQ(b.reg(c.status_offset) & c.ready_bit, c.ready_bit) << c.name;
        EXPECT_TRUE(b.diag.faults.empty()) << c.name << ": " << b.diag.faults.front();
    }
}

TEST_F(SysconFixture, PconpWritesReachTheBoard)
{
    EXPECT_EQ(reg(syscon_reg::PCONP), 0x0408829Eu) << "reset value";
    set(syscon_reg::PCONP, 0x0408829Eu | (1u << 18));
    EXPECT_EQ(pconp_seen, 0x0408829Eu | (1u << 18));
}

TEST_F(SysconFixture, ResetValuesGiveTheClocksTheClockStartsWith)
{
    // One reset state: what SYSCON reads after reset is what the clock runs at.
    const ClockRates rates = clock.rates();
    EXPECT_EQ(rates.cpu_divider, reg(syscon_reg::CCLKSEL) & 0x1Fu);
    EXPECT_EQ(rates.pclk_divider, reg(syscon_reg::PCLKSEL) & 0x1Fu);
    EXPECT_EQ(reg(syscon_reg::CLKSRCSEL), 0u) << "the IRC";
    EXPECT_EQ(rates.source_hz, Syscon::kIrcHz);
    EXPECT_EQ(reg(syscon_reg::PCLKSEL), 4u);
}

// ------------------------------------------------------------------ TIMER0

// Offsets as the chip's manual gives them: TIMERn and PWMn share the
// counter's; EMR is TIMER0's, CR2 and up, MR4 and up, PCR and LER PWM1's.
namespace counter_reg {
constexpr uint32_t IR = 0x00, TCR = 0x04, TC = 0x08, PR = 0x0C, PC = 0x10, MCR = 0x14, MR0 = 0x18, MR1 = 0x1C,
                   MR2 = 0x20, CR0 = 0x2C, CR3 = 0x38, EMR = 0x3C, MR4 = 0x40, MR6 = 0x48, PCR = 0x4C, LER = 0x50;
}  // namespace counter_reg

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
    timer.write(counter_reg::PR, 4, 59999);
    timer.write(counter_reg::MR0, 4, 2999);
    timer.write(counter_reg::MCR, 4, 7);                // flag, reset, stop
    timer.write(counter_reg::TCR, 4, 1);                // enable
    const PclkTick match = start + 2999ull * 60000ull;  // TC becomes 2999
    to_tick(match);
    EXPECT_EQ(timer.read(counter_reg::TC, 4), 2999u);
    EXPECT_EQ(timer.read(counter_reg::IR, 4), 0u) << "the flag comes one PCLK after the match";
    EXPECT_EQ(timer.read(counter_reg::TCR, 4), 1u);
    to_tick(match + 1);
    EXPECT_EQ(timer.read(counter_reg::IR, 4), 1u);
    EXPECT_EQ(timer.read(counter_reg::TCR, 4), 0u) << "stopped";
    to_tick(match + 10 * 60000);
    EXPECT_EQ(timer.read(counter_reg::TC, 4), 2999u) << "TC keeps the match value";
    EXPECT_EQ(timer.read(counter_reg::IR, 4), 1u) << "reading leaves the flag set";
}

TEST_F(TimerFixture, InterruptRegisterIsWriteOneToClear)
{
    timer.write(counter_reg::MR0, 4, 3);
    timer.write(counter_reg::MR1, 4, 5);
    timer.write(counter_reg::MCR, 4, (1u << 0) | (1u << 3));  // flags on MR0 and MR1
    timer.write(counter_reg::TCR, 4, 1);
    to_tick(clock.pclk() + 10);
    ASSERT_EQ(timer.read(counter_reg::IR, 4), 3u);
    timer.write(counter_reg::IR, 4, 0);  // zeros change nothing
    EXPECT_EQ(timer.read(counter_reg::IR, 4), 3u);
    timer.write(counter_reg::IR, 4, 2);
    EXPECT_EQ(timer.read(counter_reg::IR, 4), 1u);
}

TEST_F(TimerFixture, ResetOnMatchGivesAPeriodOfMrPlusOneCounts)
{
    timer.write(counter_reg::PR, 4, 59);  // 1 us per count
    timer.write(counter_reg::MR0, 4, 999);
    timer.write(counter_reg::MCR, 4, 3);  // flag and reset on MR0
    timer.write(counter_reg::TCR, 4, 1);
    const PclkTick start = clock.pclk();
    to_tick(start + 999 * 60);
    EXPECT_EQ(timer.read(counter_reg::TC, 4), 999u);
    to_tick(start + 1000 * 60 - 1);
    EXPECT_EQ(timer.read(counter_reg::TC, 4), 999u) << "TC holds the match value for a full count";
    to_tick(start + 1000 * 60);
    EXPECT_EQ(timer.read(counter_reg::TC, 4), 0u);
    to_tick(start + 2000 * 60 + 30);
    EXPECT_EQ(timer.read(counter_reg::TC, 4), 0u);
    EXPECT_EQ(timer.read(counter_reg::IR, 4) & 1u, 1u);
}

TEST_F(TimerFixture, AMatchBelowTcComesAfterTheWrap)
{
    const PclkTick start = clock.pclk();
    timer.write(counter_reg::TC, 4, 0xFFFFFFF0u);
    timer.write(counter_reg::MR0, 4, 5);
    timer.write(counter_reg::MCR, 4, 1);  // flag on MR0
    timer.write(counter_reg::TCR, 4, 1);
    to_tick(start + 16 + 5);  // through 0xFFFFFFFF to 0, then up to 5
    EXPECT_EQ(timer.read(counter_reg::TC, 4), 5u);
    EXPECT_EQ(timer.read(counter_reg::IR, 4), 0u);
    to_tick(start + 16 + 6);
    EXPECT_EQ(timer.read(counter_reg::IR, 4), 1u);
}

// ------------------------------------------------------------------ PWM1

// A PWM1 on its own clock counting 1 us per count, as the firmware sets it
// up: MR0 = 499 with reset (500 us periods), output 1 at MR1.
struct PwmBench {
    Clock clock;
    Recorder diag;
    Pwm1 pwm{clock, diag};
    PwmBench()
    {
        clock.set_rates(board_rates());
        pwm.set_powered(true);
    }
    void set(uint32_t offset, uint32_t v) { pwm.write(offset, 4, v); }
    void set_up_period(uint32_t mr1, uint32_t pcr)
    {
        set(counter_reg::PR, 59);
        set(counter_reg::MR0, 499);
        set(counter_reg::MR1, mr1);
        set(counter_reg::MCR, 2);  // reset on MR0
        set(counter_reg::PCR, pcr);
    }
    void start_pwm_mode() { set(counter_reg::TCR, 9); }  // counter enable, PWM mode
    void to_tick(PclkTick t)
    {
        clock.advance(clock.cycle_at_pclk(t) - clock.now());
        pwm.advance_to(clock.now());
    }
};

// Outputs 1 and 2 enabled, MR1 = 100, MR2 = 0, all latched at the first
// period's end; the period starts at `start`.
struct PwmFixture : ::testing::Test, PwmBench {
    PclkTick start = 0;
    PwmFixture()
    {
        set(counter_reg::TCR, 0);
        set_up_period(100, 0x600);
        set(counter_reg::MR2, 0);
        set(counter_reg::LER, 7);
        start = clock.pclk();
        start_pwm_mode();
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
    EXPECT_EQ(pwm.read(counter_reg::LER, 4), 0u) << "LER bits clear after the transfer";
    pwm.write(counter_reg::MR1, 4, 250);  // MR1 without LER
    to_tick(start + 60000 + 5);
    EXPECT_EQ(pwm.active_match(1), 100u) << "not latched without LER";
    pwm.write(counter_reg::LER, 4, 6);  // LER for MR1 and MR2
    pwm.write(counter_reg::MR2, 4, 40);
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
    pwm.write(counter_reg::MR1, 4, 499);  // falls at the period's last count
    pwm.write(counter_reg::MR2, 4, 37);
    pwm.write(counter_reg::LER, 4, 6);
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
    pwm.write(counter_reg::MR1, 4, 600);
    pwm.write(counter_reg::LER, 4, 2);
    to_tick(start + 30000);
    EXPECT_EQ(high_us(1, start + 30000), 500u);
}

TEST_F(PwmFixture, DisabledOutputDrivesNothing)
{
    pwm.write(counter_reg::PCR, 4, 0x400);  // only output 2 enabled
    EXPECT_EQ(high_us(1, start), 0u);
}

TEST_F(PwmFixture, PollingLerStopsAtTheResetThatClearsIt)
{
    // No interrupt flag is enabled; a loop polling LER is brought forward
    // from event to event, and must see it clear at the period's end.
    ASSERT_EQ(pwm.read(counter_reg::LER, 4), 7u);
    PclkTick seen_set = start;
    for (int i = 0; i < 10 && pwm.read(counter_reg::LER, 4) != 0; ++i) {
        seen_set = clock.pclk();
        const Cycle next = pwm.next_event();
        ASSERT_NE(next, kNever) << "LER 7 at tick " << clock.pclk() - start << " would never change";
        clock.advance(next - clock.now());
        pwm.advance_to(clock.now());
    }
    EXPECT_EQ(pwm.read(counter_reg::LER, 4), 0u);
    EXPECT_EQ(clock.pclk(), start + 30000) << "LER clears at the first reset on MR0";
    EXPECT_LT(seen_set, start + 30000);
}

TEST(Pwm1, PeriodGoesOnFromTcAndPcAsWritten)
{
    // 1 us counts, MR0 = 499 with reset, MR1 = 100: output 1 is high for the
    // first 100 counts of each period. After TC or PC is written the period
    // ends where the counter resets, and the predicted outputs follow it.
    struct Case {
        const char *name;
        bool before_pwm_on;  // written before TCR turns PWM mode on at tick 0
        PclkTick at;         // else written at this tick
        uint32_t offset, value;
        PclkTick reset;  // the counter's next reset on MR0
    };
    const Case cases[] = {
        {"TC set before PWM mode is on", true, 0, counter_reg::TC, 400, 100 * 60},
        {"TC beyond MR0 counts through its wrap", true, 0, counter_reg::TC, 0xFFFFFFF0u, (16 + 500) * 60},
        {"TC written in a period", false, 100 * 60, counter_reg::TC, 300, 100 * 60 + 200 * 60},
        {"PC written in a period", false, 100 * 60, counter_reg::PC, 30, 500 * 60 - 30},
    };
    for (const Case &c : cases) {
        PwmBench b;
        Pwm1 &pwm = b.pwm;
        b.set_up_period(100, 0x200);
        if (c.before_pwm_on) b.set(c.offset, c.value);
        b.start_pwm_mode();
        if (!c.before_pwm_on) {
            b.to_tick(c.at);
            b.set(c.offset, c.value);
        }
        const PclkTick from = b.clock.pclk();
        EXPECT_FALSE(pwm.output_at(1, from)) << c.name << ": TC is past MR1";
        EXPECT_EQ(pwm.next_output_change(from), c.reset) << c.name;
        EXPECT_FALSE(pwm.output_at(1, c.reset - 1)) << c.name;
        EXPECT_TRUE(pwm.output_at(1, c.reset)) << c.name;
        b.to_tick(c.reset - 1);
        EXPECT_EQ(pwm.counter().tc, 499u) << c.name;
        b.to_tick(c.reset);
        EXPECT_EQ(pwm.counter().tc, 0u) << c.name << ": the counter resets where the outputs said";
    }
}

// ------------------------------------------------------------------ QEI

// Offsets as the chip's manual gives them.
namespace qei_reg {
constexpr uint32_t CON = 0x000, STAT = 0x004, CONF = 0x008, POS = 0x00C, MAXPOS = 0x010, LOAD = 0x028, TIME = 0x02C,
                   VEL = 0x030, CAP = 0x034, FILTERPHA = 0x03C, FILTERPHB = 0x040, INTSTAT = 0xFE0, IE = 0xFE4,
                   CLR = 0xFE8;
}  // namespace qei_reg

struct QeiRig {
    Clock clock;
    Recorder diag;
    Qei qei{clock, diag};
    std::vector<QeiWindow> windows;
    bool a = false, b = false;
    QeiRig()
    {
        clock.set_rates(board_rates());
        qei.set_powered(true);
        qei.on_window([this](const QeiWindow &w) { windows.push_back(w); });
        qei.write(qei_reg::CLR, 4, 0xFFFF);
        qei.write(qei_reg::CONF, 4, 4);  // both phases, 4 counts per line
        qei.write(qei_reg::LOAD, 4, 30000);
        qei.write(qei_reg::FILTERPHA, 4, 3);
        qei.write(qei_reg::FILTERPHB, 4, 3);
        qei.write(qei_reg::CON, 4, 4);  // RESV: window starts now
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

struct QeiFixture : ::testing::Test, QeiRig {};

TEST_F(QeiFixture, WindowIsLoadPlusOneCyclesAndCapturesItsEdges)
{
    const PclkTick t0 = clock.pclk();
    EXPECT_EQ(qei.read(qei_reg::CAP, 4), 0xFFFFFFFFu) << "RESV sets CAP";
    for (int i = 0; i < 55; ++i) step(+1, t0 + 100 + 500 * static_cast<PclkTick>(i));
    to_tick(t0 + 30000);
    EXPECT_EQ(qei.read(qei_reg::INTSTAT, 4) & Qei::TIM_Int, 0u) << "the window lasts LOAD + 1 cycles";
    to_tick(t0 + 30001);
    EXPECT_EQ(qei.read(qei_reg::INTSTAT, 4) & Qei::TIM_Int, Qei::TIM_Int);
    EXPECT_EQ(qei.read(qei_reg::CAP, 4), 55u);
    EXPECT_EQ(qei.read(qei_reg::VEL, 4), 0u);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].end_tick, t0 + 30001);
    // Next window: nothing moved.
    to_tick(t0 + 2 * 30001);
    EXPECT_EQ(qei.read(qei_reg::CAP, 4), 0u);
    EXPECT_EQ(qei.read(qei_reg::POS, 4), 0u) << "MAXPOS 0 keeps POS at 0";
}

TEST_F(QeiFixture, ReversalSetsDirAndDirInt)
{
    const PclkTick t0 = clock.pclk();
    step(+1, t0 + 10);
    step(+1, t0 + 20);
    to_tick(t0 + 100);
    EXPECT_EQ(qei.read(qei_reg::STAT, 4), 0u) << "forward";
    EXPECT_EQ(qei.read(qei_reg::INTSTAT, 4) & Qei::DIR_Int, 0u);
    step(-1, t0 + 200);
    to_tick(t0 + 300);
    EXPECT_EQ(qei.read(qei_reg::STAT, 4), 1u);
    EXPECT_EQ(qei.read(qei_reg::INTSTAT, 4) & Qei::DIR_Int, Qei::DIR_Int);
    qei.write(qei_reg::CLR, 4, Qei::TIM_Int);  // clearing TIM_Int leaves DIR_Int
    EXPECT_EQ(qei.read(qei_reg::INTSTAT, 4) & Qei::DIR_Int, Qei::DIR_Int);
}

TEST_F(QeiFixture, FilterDelaysEdgesAndDropsGlitches)
{
    const PclkTick t0 = clock.pclk();
    qei.set_inputs(t0 + 10, true, false);   // A rises...
    qei.set_inputs(t0 + 12, false, false);  // ...and falls 2 cycles later: a glitch
    qei.set_inputs(t0 + 20, true, false);   // a real edge
    to_tick(t0 + 22);
    EXPECT_EQ(qei.read(qei_reg::VEL, 4), 0u) << "not yet stable for 3 cycles";
    to_tick(t0 + 23);
    EXPECT_EQ(qei.read(qei_reg::VEL, 4), 1u);
}

TEST(Qei, DirInvReversesTheCountWithTheDirection)
{
    struct Case {
        uint32_t dirinv;
        int direction;
        uint32_t pos, dir;
    };
    const Case cases[] = {
        {0, +1, 3, 0},
        {0, -1, 998, 1},
        {1, +1, 998, 1},
        {1, -1, 3, 0},
    };
    for (const Case &c : cases) {
        QeiRig r;
        r.qei.write(qei_reg::MAXPOS, 4, 1000);
        r.qei.write(qei_reg::CONF, 4, 4 | c.dirinv);
        const PclkTick t0 = r.clock.pclk();
        for (int i = 0; i < 3; ++i) r.step(c.direction, t0 + 10 + 10 * static_cast<PclkTick>(i));
        r.to_tick(t0 + 100);
        EXPECT_EQ(r.qei.read(qei_reg::POS, 4), c.pos) << "DIRINV " << c.dirinv << ", direction " << c.direction;
        EXPECT_EQ(r.qei.read(qei_reg::STAT, 4), c.dir) << "DIRINV " << c.dirinv << ", direction " << c.direction;
    }
}

// What the simulated board leaves behind at a read of a register that reads
// back what was written: its value must not depend on the edges counted or
// the windows passed. A QEI that has counted edges back and forth through
// MAXPOS and over the compare positions, across window ends, reads alike
// at every such offset as one that has counted none; and every register
// the counting changes is among the others.
TEST(Qei, RegistersThatReadAsWrittenIgnoreTheEdgesAndTheWindows)
{
    QeiRig quiet, busy;
    for (QeiRig *r : {&quiet, &busy}) {
        r->qei.write(qei_reg::MAXPOS, 4, 9);
        r->qei.write(0x014, 4, 4);  // CMPOS0
        r->qei.write(qei_reg::LOAD, 4, 500);
        r->qei.write(qei_reg::CON, 4, 4);
    }
    PclkTick t = busy.clock.pclk();
    for (int i = 0; i < 40; ++i) busy.step(i < 26 ? +1 : -1, t += 37);
    for (QeiRig *r : {&quiet, &busy}) r->to_tick(t + 10);
    int differ = 0;
    for (uint32_t offset = 0; offset < 0x1000; offset += 4) {
        const uint32_t q = quiet.qei.peek(offset, 4), b = busy.qei.peek(offset, 4);
        if (Qei::reads_as_written(offset)) {
            EXPECT_EQ(b, q) << busy.qei.register_name(offset);
        } else if (b != q) {
            ++differ;
        }
    }
    // STAT, POS, VEL, CAP and INTSTAT; TIME follows the clock alone, and
    // INXCNT counts index pulses, which no input here gives.
    EXPECT_EQ(differ, 5);
}

TEST_F(QeiFixture, UnpoweredItCountsNothingAndFollowsTheLevels)
{
    qei.write(qei_reg::MAXPOS, 4, 1000);
    const PclkTick t0 = clock.pclk();
    to_tick(t0 + 100);
    qei.set_powered(false);
    for (int i = 0; i < 7; ++i) step(+1, t0 + 200 + 100 * static_cast<PclkTick>(i));
    to_tick(t0 + 1000);
    qei.set_powered(true);
    to_tick(t0 + 1100);
    EXPECT_EQ(qei.read(qei_reg::VEL, 4), 0u) << "edges while unpowered are not counted at power-on";
    EXPECT_EQ(qei.read(qei_reg::POS, 4), 0u);
    EXPECT_EQ(qei.read(qei_reg::INTSTAT, 4), 0u);
    // The next step is decoded from the levels the inputs have now.
    step(+1, t0 + 1200);
    to_tick(t0 + 1300);
    EXPECT_EQ(qei.read(qei_reg::VEL, 4), 1u);
    EXPECT_EQ(qei.read(qei_reg::POS, 4), 1u);
    EXPECT_EQ(qei.read(qei_reg::STAT, 4), 0u) << "forward";
    EXPECT_EQ(qei.read(qei_reg::INTSTAT, 4) & (1u << 4), 0u) << "no ERR_Int";
}

TEST_F(QeiFixture, VelocityTimerKeepsItsTimeWhileUnpowered)
{
    const PclkTick t0 = clock.pclk();  // the window ends at t0 + 30001
    to_tick(t0 + 10000);
    qei.set_powered(false);
    to_tick(t0 + 50000);
    qei.set_powered(true);
    const PclkTick on = clock.pclk();
    EXPECT_EQ(qei.read(qei_reg::TIME, 4), 20000u) << "TIME as it was at power-off";
    to_tick(on + 20000);
    EXPECT_EQ(qei.read(qei_reg::INTSTAT, 4) & Qei::TIM_Int, 0u);
    to_tick(on + 20001);
    EXPECT_EQ(qei.read(qei_reg::INTSTAT, 4) & Qei::TIM_Int, Qei::TIM_Int);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].end_tick, on + 20001);
}

TEST_F(QeiFixture, WindowEndsToStopAtNeedALoad)
{
    const PclkTick t0 = clock.pclk();
    EXPECT_EQ(qei.next_window_cycle(), clock.cycle_at_pclk(t0 + 30001));
    qei.write(qei_reg::LOAD, 4, 0);
    qei.write(qei_reg::CON, 4, 4);
    EXPECT_EQ(qei.next_window_cycle(), kNever) << "LOAD = 0 ends a window every PCLK cycle";
    to_tick(t0 + 5000);
    EXPECT_EQ(qei.read(qei_reg::INTSTAT, 4) & Qei::TIM_Int, Qei::TIM_Int);
    EXPECT_EQ(qei.read(qei_reg::CAP, 4), 0u);
    EXPECT_TRUE(windows.empty());
}

// The changes of a step of the world handed over in one batch count as they
// do handed over one by one: the same registers after every batch, the same
// windows, whatever the filters, the counting mode and how close the edges
// come (within a filter, both phases at once, at a window's end). Two kinds
// of input: levels at random, and a walk of quadrature steps that mostly
// keeps its direction, in long batches, now and then turning back or
// jumping both phases, through MAXPOS either way, over the compare
// positions, with MAXPOS now and then set below the position.
TEST(Qei, ABatchOfInputChangesCountsAsTheChangesOneByOne)
{
    struct Setting {
        const char *name;
        uint32_t conf, filter_a, filter_b, load, maxpos;
        uint32_t cmpos[3];
    };
    const Setting settings[] = {
        {"both phases, the firmware's filters", 4, 3, 3, 3000, 0, {0, 0, 0}},
        {"phase A only, unequal filters", 0, 0, 5, 700, 99, {7, 98, 120}},
        {"no filter, direction inverted", 4 | 1, 0, 0, 40, 20, {3, 0, 20}},
        {"direction and clock, long filters", 2, 9, 4, 300, 15, {2, 0, 0}},
        {"direction and clock, both edges", 2 | 4, 1, 0, 90, 0, {0, 0, 0}},
        {"a window every cycle", 4, 2, 2, 0, 50, {1, 0, 0}},
        {"the whole 32 bits", 4, 1, 1, 5000, 0xFFFFFFFFu, {0xFFFFFFFFu, 5, 0x80000000u}},
        {"phase A only, inverted, short range", 1, 2, 0, 200, 3, {1, 2, 3}},
    };
    enum class Input { levels, walk };
    constexpr uint32_t kRegs[] = {qei_reg::STAT, qei_reg::POS, qei_reg::TIME,
                                  qei_reg::VEL,  qei_reg::CAP, qei_reg::INTSTAT};
    const PclkTick gaps[] = {0, 1, 1, 2, 3, 4, 5, 9, 40, 300};
    for (const Input input : {Input::levels, Input::walk}) {
        for (const Setting &set : settings) {
            SCOPED_TRACE(std::string(set.name) + (input == Input::walk ? ", a walk" : ", levels at random"));
            QeiRig one, batch;
            for (QeiRig *r : {&one, &batch}) {
                r->qei.write(qei_reg::CONF, 4, set.conf);
                r->qei.write(qei_reg::FILTERPHA, 4, set.filter_a);
                r->qei.write(qei_reg::FILTERPHB, 4, set.filter_b);
                r->qei.write(qei_reg::LOAD, 4, set.load);
                r->qei.write(qei_reg::MAXPOS, 4, set.maxpos);
                for (uint32_t k = 0; k < 3; ++k) r->qei.write(0x014 + 4 * k, 4, set.cmpos[k]);  // CMPOS0..2
                r->qei.write(qei_reg::CON, 4, 4);
            }
            uint32_t seed = 12345;
            auto next = [&seed](uint32_t n) {
                seed = seed * 1103515245u + 12345u;
                return (seed >> 16) % n;
            };
            PclkTick tick = one.clock.pclk();
            bool a = false, b = false;
            int direction = 1;
            for (int round = 0; round < 400; ++round) {
                std::vector<QeiInput> changes;
                const uint32_t count = input == Input::walk ? next(60) : next(6);
                for (uint32_t i = 0; i < count; ++i) {
                    if (input == Input::levels) {
                        tick += gaps[next(10)];
                        // One phase, the other or both at once.
                        const uint32_t what = next(8);
                        if (what != 1) a = !a;
                        if (what <= 1 || what >= 5) b = !b;
                    } else {
                        // Mostly beyond the filters, now and then within.
                        tick += next(8) == 0 ? gaps[next(10)] : 10 + next(30);
                        if (next(12) == 0) direction = -direction;
                        if (next(40) == 0) {
                            a = !a;
                            b = !b;
                        } else if ((a == b) == (direction > 0)) {
                            a = !a;  // along 00, 10, 11, 01 forward
                        } else {
                            b = !b;
                        }
                    }
                    changes.push_back({tick, a, b});
                }
                tick += next(3) == 0 ? 0 : gaps[next(10)];
                const Cycle target = one.clock.cycle_at_pclk(tick);
                for (const QeiInput &c : changes) one.qei.set_inputs(c.tick, c.a, c.b);
                one.clock.advance(target - one.clock.now());
                one.qei.advance_to(one.clock.now());
                batch.clock.advance(target - batch.clock.now());
                batch.qei.advance_with_inputs(changes, batch.clock.now());
                tick = one.clock.pclk();
                for (uint32_t reg : kRegs) {
                    ASSERT_EQ(batch.qei.read(reg, 4), one.qei.read(reg, 4))
                        << "register " << reg << ", round " << round;
                }
                ASSERT_EQ(batch.qei.next_event(), one.qei.next_event()) << "round " << round;
                if (next(16) == 0) {
                    for (QeiRig *r : {&one, &batch}) r->qei.write(qei_reg::CLR, 4, 0xFFFF);
                }
                if (set.maxpos != 0 && next(50) == 0) {
                    // Below the position now and then: it wraps at the next step up.
                    const uint32_t maxpos = next(set.maxpos < 1000 ? set.maxpos + 1 : 1000);
                    for (QeiRig *r : {&one, &batch}) r->qei.write(qei_reg::MAXPOS, 4, maxpos);
                }
            }
            ASSERT_EQ(batch.windows.size(), one.windows.size());
            if (set.load > 0) {
                EXPECT_GT(one.windows.size(), 0u);
            }
            for (size_t w = 0; w < one.windows.size(); ++w) {
                EXPECT_EQ(batch.windows[w].end_tick, one.windows[w].end_tick);
                EXPECT_EQ(batch.windows[w].edges, one.windows[w].edges);
                EXPECT_EQ(batch.windows[w].dir, one.windows[w].dir);
            }
        }
    }
}

// ------------------------------------------------------------------ serial line

TEST(SerialLine, ForgettingKeepsEverythingFromTheGivenCycleOn)
{
    // The line falls at 100 (a frame starts) and, once the frame is on the
    // line, rises at 300; receivers look for a start edge from the cycle
    // they forget before.
    struct Case {
        bool risen;
        Cycle forget;
        Cycle edge;
        bool level;
    };
    const Case cases[] = {
        {false, 100, 100, false},   {true, 99, 100, true},     {true, 100, 100, false},
        {true, 101, kNever, false}, {true, 300, kNever, true},
    };
    for (const Case &c : cases) {
        SerialLine line;
        line.drive(100, false);
        if (c.risen) line.drive(300, true);
        line.forget_before(c.forget);
        EXPECT_EQ(line.falling_edge_from(c.forget), c.edge) << "forgetting before " << c.forget;
        EXPECT_EQ(line.level_at(c.forget), c.level) << "forgetting before " << c.forget;
    }
}

TEST(SerialReceiver, PolledOftenDecodesWhatOnePollAtTheEndDoes)
{
    // Frames, glitches and a change of the clock's rates in the middle of
    // a frame, each put on the line when its time comes, as a transmitter
    // does; one receiver is polled at random moments in between (often
    // while nothing new can be decoded), the other once at the end.
    struct Setting {
        const char *name;
        bool in_ticks;
        double per_bit;
        FrameFormat format;
    };
    FrameFormat parity_two_stop;
    parity_two_stop.parity = true;
    parity_two_stop.stop_bits = 2;
    const Setting settings[] = {
        {"in seconds, 8N1", false, 1.0 / 115200, FrameFormat{}},
        {"in peripheral clock ticks, 8E2", true, 520.5, parity_two_stop},
    };
    for (const Setting &set : settings) {
        SCOPED_TRACE(set.name);
        Clock clock;
        clock.set_rates(board_rates());
        const BitClock bits =
            set.in_ticks ? BitClock::in_pclk_ticks(clock, set.per_bit) : BitClock::in_seconds(clock, set.per_bit);
        SerialLine line;
        SerialReceiver often, once;
        std::vector<ReceivedByte> polled, at_end;
        uint32_t seed = 4242;
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        // Each byte must come at the first poll that reaches its stop bit.
        Cycle last_poll = 0;
        auto poll_until = [&](Cycle until) {
            while (clock.now() < until) {
                clock.advance(std::min<Cycle>(until - clock.now(), 1 + next(3000)));
                often.advance_to(clock.now(), line, bits, set.format, [&](const ReceivedByte &b) {
                    EXPECT_GT(b.cycle, last_poll) << "byte " << polled.size() << " came a poll late";
                    polled.push_back(b);
                });
                last_poll = clock.now();
            }
        };
        Cycle line_free = 0;  // the end of what is on the line
        for (int i = 0; i < 60; ++i) {
            poll_until(std::max(clock.now() + next(40000), line_free));
            const uint32_t what = next(8);
            if (what == 0) {
                // A glitch, too short for a start bit.
                line.drive(clock.now() + 1, false);
                line.drive(clock.now() + 3, true);
                line_free = clock.now() + 3;
                continue;
            }
            const FrameLevels levels = frame_levels(static_cast<uint8_t>(next(256)), set.format);
            const BitClock::Frame frame = bits.from(clock.now() + 1);
            for (size_t b = 0; b < levels.size(); ++b) line.drive(frame(static_cast<double>(b)), levels[b]);
            line_free = frame(static_cast<double>(levels.size()));
            line.drive(line_free, true);
            if (what == 1) {
                // The CPU clock halves in the frame's middle.
                poll_until(frame(4.2));
                ClockRates slower = board_rates();
                slower.cpu_divider = 2;
                slower.pclk_divider = 1;
                clock.set_rates(slower);
            }
        }
        poll_until(clock.now() + 100000);
        once.advance_to(clock.now(), line, bits, set.format, [&](const ReceivedByte &b) { at_end.push_back(b); });
        ASSERT_EQ(polled.size(), at_end.size());
        EXPECT_GT(polled.size(), 40u);
        for (size_t i = 0; i < polled.size(); ++i) {
            EXPECT_EQ(polled[i].cycle, at_end[i].cycle) << "byte " << i;
            EXPECT_EQ(polled[i].value, at_end[i].value) << "byte " << i;
            EXPECT_EQ(polled[i].framing_error, at_end[i].framing_error) << "byte " << i;
        }
    }
}

// ------------------------------------------------------------------ UART0

// Offsets as the chip's manual gives them; LCR.DLAB turns THR/RBR and IER
// into the divisor latches DLL and DLM.
namespace uart_reg {
constexpr uint32_t RBR = 0x00, THR = 0x00, DLL = 0x00, DLM = 0x04, FCR = 0x08, LCR = 0x0C, LSR = 0x14, FDR = 0x28,
                   TER = 0x30, FIFOLVL = 0x58;
constexpr uint32_t DLAB = 0x80;
}  // namespace uart_reg

// A UART0 set up as the firmware sets it up (9615 baud at 60 MHz).
struct UartBench {
    Clock clock;
    Recorder diag;
    SerialLine tx, rx;
    Uart0 uart{clock, diag, tx, rx};
    UartBench()
    {
        clock.set_rates(board_rates());
        uart.set_pins(true, true);
        set(uart_reg::LCR, uart_reg::DLAB | 0x03);  // 8N1, divisor latches
        set(uart_reg::DLL, 0x86);                   // divisor 390: 9615 baud at 60 MHz
        set(uart_reg::DLM, 0x01);
        set(uart_reg::LCR, 0x03);
        set(uart_reg::FCR, 0x07);  // FIFOs on and cleared
    }
    void set(uint32_t offset, uint8_t v) { uart.write(offset, 1, v); }
    void to_cycle(Cycle c)
    {
        clock.advance(c - clock.now());
        uart.advance_to(clock.now());
    }
    // Puts a frame on the RX line at `baud`, starting at `start`.
    Cycle send_to_board(Cycle start, uint8_t value, double baud)
    {
        const FrameLevels levels = frame_levels(value, FrameFormat{});
        const double bit = 120e6 / baud;
        for (size_t i = 0; i < levels.size(); ++i)
            rx.drive(start + static_cast<Cycle>(static_cast<double>(i) * bit), levels[i]);
        const Cycle end = start + static_cast<Cycle>(static_cast<double>(levels.size()) * bit);
        rx.drive(end, true);
        return end;
    }
};

struct UartFixture : ::testing::Test, UartBench {};

TEST_F(UartFixture, BitTimeFollowsTheDivisorAndFractionalDivider)
{
    EXPECT_DOUBLE_EQ(uart.bit_ticks(), 16.0 * 390);
    const Cycle t0 = clock.now();
    uart.write(uart_reg::THR, 1, 'A');
    EXPECT_EQ(uart.read(uart_reg::LSR, 1) & Uart0::LSR_TEMT, 0u);
    // 10 bits of 16 x 390 PCLK cycles = 62400 PCLK = 124800 CPU cycles.
    to_cycle(t0 + 124799);
    EXPECT_EQ(uart.read(uart_reg::LSR, 1) & Uart0::LSR_TEMT, 0u);
    to_cycle(t0 + 124800);
    EXPECT_EQ(uart.read(uart_reg::LSR, 1) & Uart0::LSR_TEMT, Uart0::LSR_TEMT);
    // DIVADDVAL 1 / MULVAL 2 stretches the bit by half.
    uart.write(uart_reg::FDR, 1, 0x21);
    EXPECT_DOUBLE_EQ(uart.bit_ticks(), 16.0 * 390 * 1.5);
}

TEST_F(UartFixture, TransmitHoldsOneByteBehindTheShiftRegister)
{
    uart.write(uart_reg::THR, 1, 'a');
    EXPECT_EQ(uart.read(uart_reg::LSR, 1) & Uart0::LSR_THRE, Uart0::LSR_THRE)
        << "the first byte went to the shift register";
    uart.write(uart_reg::THR, 1, 'b');
    EXPECT_EQ(uart.read(uart_reg::LSR, 1) & Uart0::LSR_THRE, 0u) << "the second waits in the FIFO";
}

TEST_F(UartFixture, ReceivesAtTheSameRateAndLosesBytesBeyondSixteen)
{
    Cycle t = clock.now() + 1000;
    for (int i = 0; i < 20; ++i) t = send_to_board(t, static_cast<uint8_t>('a' + i), 9600) + 100;
    to_cycle(t + 100000);
    EXPECT_EQ(uart.bytes_lost_on_receive(), 4u);
    const uint32_t lsr = uart.read(uart_reg::LSR, 1);
    EXPECT_EQ(lsr & (Uart0::LSR_RDR | Uart0::LSR_OE), Uart0::LSR_RDR | Uart0::LSR_OE);
    EXPECT_EQ(uart.read(uart_reg::LSR, 1) & Uart0::LSR_OE, 0u) << "reading LSR clears OE";
    std::string got;
    while (uart.read(uart_reg::LSR, 1) & Uart0::LSR_RDR) got += static_cast<char>(uart.read(uart_reg::RBR, 1));
    EXPECT_EQ(got, "abcdefghijklmnop") << "the first sixteen stay, oldest first";
}

TEST_F(UartFixture, AHostAtTheWrongRateDeliversGarbage)
{
    struct Case {
        double baud;
        bool clean;
    };
    for (const Case c : {Case{9600, true}, Case{9700, true}, Case{19200, false}, Case{4800, false}}) {
        UartBench b;
        Uart0 &u = b.uart;
        const std::string sent = "S3.14";
        Cycle at = b.clock.now() + 1000;
        for (char ch : sent) at = b.send_to_board(at, static_cast<uint8_t>(ch), c.baud);
        b.to_cycle(at + 1000000);
        std::string got;
        bool errors = false;
        while (u.read(uart_reg::LSR, 1) & Uart0::LSR_RDR) {
            errors = errors || (u.peek(uart_reg::LSR, 1) & (Uart0::LSR_FE | Uart0::LSR_PE | Uart0::LSR_BI));
            got += static_cast<char>(u.read(uart_reg::RBR, 1));
        }
        if (c.clean) {
            EXPECT_EQ(got, sent) << c.baud << " baud";
        } else {
            EXPECT_TRUE(got != sent || errors) << c.baud << " baud came through intact";
        }
    }
}

TEST_F(UartFixture, CountsFramingErrorsAndSaysWhichRatesDiffer)
{
    // One S from the host at each rate; the board's divisor of 390 gives
    // 9615 baud at 60 MHz, which the report takes from the registers.
    struct Case {
        double baud;
        std::vector<std::string> says;  // empty: nothing to report
    };
    const Case cases[] = {
        {9600, {}},
        {4800, {"arrived as framing errors at 4800 baud against the board's 9615", "1 framing error in 2 frames"}},
        {9000, {"arrived as framing errors at 9000 baud against the board's 9615", "1 framing error in 1 frame)"}},
        {10500, {"arrived garbled at 10500 baud against the board's 9615", "1 frame, none with a framing error"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        UartBench f;
        const Cycle end = f.send_to_board(f.clock.now() + 1000, 'S', c.baud);
        f.to_cycle(end + 100000);
        const std::string report = f.uart.framing_report(c.baud);
        if (c.says.empty()) {
            EXPECT_EQ(report, "");
            EXPECT_EQ(f.uart.framing_errors(), 0u);
        }
        for (const std::string &part : c.says) EXPECT_TRUE(report.find(part) != std::string::npos) << report;
    }
    EXPECT_NEAR(uart.baud(), 60e6 / (16.0 * 390), 1e-9);
}

// ------------------------------------------------------------------ register maps

// Every block of the chip at reset.
struct Chip {
    Clock clock;
    Recorder diag;
    Syscon syscon{clock, diag, [](uint32_t) {}};
    Iocon iocon{diag};
    Scb scb{diag};
    Timer0 timer{clock, diag};
    Pwm1 pwm{clock, diag};
    Qei qei{clock, diag};
    SerialLine tx, rx;
    Uart0 uart{clock, diag, tx, rx};

    Peripheral &block(const std::string &name)
    {
        for (Peripheral *p : std::initializer_list<Peripheral *>{&syscon, &iocon, &scb, &timer, &pwm, &qei, &uart}) {
            if (p->name() == name) return *p;
        }
        throw std::invalid_argument("no block " + name);
    }
};

namespace iocon_reg {
constexpr uint32_t P0_0 = 0, P1_20 = 4 * (32 * 1 + 20), P5_31 = 4 * (32 * 5 + 31);
}  // namespace iocon_reg

namespace scb_reg {
constexpr uint32_t CPUID = 0xD00, CPACR = 0xD88;
}  // namespace scb_reg

TEST(RegisterMaps, NamesAndResetValuesAtTheManualsOffsets)
{
    struct Case {
        const char *block;
        uint32_t offset;
        const char *name;
        uint32_t reset;
    };
    const Case cases[] = {
        {"SYSCON", syscon_reg::FLASHCFG, "FLASHCFG", 0x303A},
        {"SYSCON", syscon_reg::PCONP, "PCONP", 0x0408829E},
        {"SYSCON", syscon_reg::PCONP1, "PCONP1", 0x8},
        {"SYSCON", syscon_reg::PBOOST, "PBOOST", 3},
        {"SYSCON", syscon_reg::SCS, "SCS", 0},
        {"IOCON", iocon_reg::P0_0, "P0_0", 0x30},
        {"IOCON", iocon_reg::P1_20, "P1_20", 0x30},
        {"IOCON", iocon_reg::P5_31, "P5_31", 0x30},
        {"SCB", scb_reg::CPUID, "CPUID", Scb::kCpuid},
        {"SCB", scb_reg::CPACR, "CPACR", 0},
        {"TIMER0", counter_reg::MR1, "MR1", 0},
        {"TIMER0", counter_reg::CR0, "CR0", 0},
        {"TIMER0", counter_reg::EMR, "EMR", 0},
        {"PWM1", counter_reg::TCR, "TCR", 0},
        {"PWM1", counter_reg::CR3, "CR3", 0},
        {"PWM1", counter_reg::MR4, "MR4", 0},
        {"PWM1", counter_reg::MR6, "MR6", 0},
        {"PWM1", counter_reg::LER, "LER", 0},
        {"QEI", qei_reg::CAP, "CAP", 0},
        {"QEI", qei_reg::INTSTAT, "INTSTAT", 0},
        {"QEI", qei_reg::TIME, "TIME", 0},
        {"UART0", uart_reg::RBR, "RBR/THR", 0},
        {"UART0", uart_reg::LSR, "LSR", Uart0::LSR_THRE | Uart0::LSR_TEMT},
        {"UART0", uart_reg::FDR, "FDR", 0x10},
        {"UART0", uart_reg::TER, "TER", 0x80},
    };
    Chip chip;
    for (const Case &c : cases) {
        const Peripheral &p = chip.block(c.block);
        EXPECT_EQ(p.register_name(c.offset), c.name) << c.block << "+" << hex(c.offset);
        EXPECT_EQ(p.peek(c.offset, 4), c.reset) << c.block << "." << c.name;
    }
    // The divisor latches share offsets with RBR/THR and IER.
    chip.uart.write(uart_reg::LCR, 1, uart_reg::DLAB);
    EXPECT_EQ(chip.uart.register_name(uart_reg::DLL), "DLL");
    EXPECT_EQ(chip.uart.peek(uart_reg::DLL, 1), 1u) << "DLL resets to 1";
    EXPECT_EQ(chip.uart.register_name(uart_reg::DLM), "DLM");
}

TEST(RegisterMaps, WritesKeepWhatTheAccessAllows)
{
    struct Case {
        const char *what;
        const char *block;
        uint32_t offset;
        uint32_t written;
        uint32_t reads;       // right after the write
        const char *warning;  // "" for none
    };
    const Case cases[] = {
        {"read-write, masked", "SYSCON", syscon_reg::PCLKSEL, 0xFFFFFFFF, 0x1F, ""},
        {"read-write, masked", "IOCON", iocon_reg::P1_20, 0xFFFFFFFF, 0x67F, ""},
        {"read-write, masked", "TIMER0", counter_reg::MCR, 0xFFFFFFFF, 0xFFF, ""},
        {"read-write, masked", "PWM1", counter_reg::LER, 0xFF, 0x7F, ""},
        {"read-write, masked", "SCB", scb_reg::CPACR, 0xFFFFFFFF, 0xFu << 20, ""},
        {"write-only", "SYSCON", syscon_reg::PLL0FEED, 0xAA, 0, ""},
        {"write-only", "QEI", qei_reg::CON, 0x2, 0, ""},
        {"read-only", "SYSCON", syscon_reg::PLL0STAT, 0x509, 0, "read-only SYSCON register PLL0STAT"},
        {"read-only", "SCB", scb_reg::CPUID, 0, Scb::kCpuid, "read-only SCB register CPUID"},
        {"read-only", "TIMER0", counter_reg::CR0, 5, 0, "read-only TIMER0 register CR0"},
        {"read-only", "PWM1", counter_reg::CR3, 5, 0, "read-only PWM1 register CR3"},
        {"read-only", "QEI", qei_reg::IE, 0xFF, 0, "read-only QEI register IE"},
        {"read-only", "UART0", uart_reg::FIFOLVL, 0x101, 0, "read-only UART0 register FIFOLVL"},
    };
    for (const Case &c : cases) {
        Chip chip;
        Peripheral &p = chip.block(c.block);
        p.write(c.offset, 4, c.written);
        EXPECT_EQ(p.read(c.offset, 4), c.reads) << c.what << ": " << c.block << "." << p.register_name(c.offset);
        EXPECT_TRUE(chip.diag.faults.empty()) << c.what << ": " << chip.diag.faults.front();
        if (*c.warning == 0) {
            EXPECT_TRUE(chip.diag.warnings.empty()) << c.what << ": " << chip.diag.warnings.front();
        } else {
            ASSERT_EQ(chip.diag.warnings.size(), 1u) << c.what << ": " << c.block << "+" << hex(c.offset);
            EXPECT_NE(chip.diag.warnings[0].find(c.warning), std::string::npos) << chip.diag.warnings[0];
        }
    }
}

TEST(RegisterMaps, OffsetsABlockDoesNotHaveAreFaults)
{
    struct Case {
        const char *block;
        uint32_t offset;
    };
    // Gaps between registers, past the last one, and a register's middle.
    const Case cases[] = {
        {"SYSCON", 0x1A4}, {"IOCON", 4 * 32 * 6}, {"SCB", 0xD04}, {"TIMER0", 0x34}, {"TIMER0", 0x40},
        {"PWM1", 0x54},    {"QEI", 0x054},        {"QEI", 0xFF0}, {"UART0", 0x10},  {"UART0", 0x15},
    };
    for (const Case &c : cases) {
        Chip chip;
        Peripheral &p = chip.block(c.block);
        EXPECT_EQ(p.register_name(c.offset), "") << c.block << "+" << hex(c.offset);
        EXPECT_EQ(p.read(c.offset, 1), 0u);
        p.write(c.offset, 1, 0xFF);
        ASSERT_EQ(chip.diag.faults.size(), 2u) << c.block << "+" << hex(c.offset);
        EXPECT_NE(chip.diag.faults[0].find("read of " + std::string(c.block) + "+" + hex(c.offset, 3)),
                  std::string::npos)
            << chip.diag.faults[0];
        EXPECT_NE(chip.diag.faults[1].find("a register the model does not have"), std::string::npos);
    }
}

TEST(RegisterMaps, TimersShareTheCountersRegisters)
{
    // TIMER0 and PWM1 count, flag and clear alike; PWM1's TCR also keeps
    // its PWM mode bit, which TIMER0's has not, and the flags of its
    // matches 4..6 sit in IR bits 8..10.
    Chip chip;
    chip.clock.set_rates(board_rates());
    chip.pwm.set_powered(true);
    const PclkTick t0 = chip.clock.pclk();
    Peripheral *const timers[] = {&chip.timer, &chip.pwm};
    for (Peripheral *p : timers) {
        p->write(counter_reg::MR0, 4, 10);
        p->write(counter_reg::MCR, 4, 1);  // flag on MR0
        p->write(counter_reg::TCR, 4, 1);
    }
    chip.pwm.write(counter_reg::MR4, 4, 5);
    chip.pwm.write(counter_reg::MCR, 4, 1 | 1u << 12);  // and on MR4
    chip.clock.advance(chip.clock.cycle_at_pclk(t0 + 12) - chip.clock.now());
    for (Peripheral *p : timers) {
        p->advance_to(chip.clock.now());
        const uint32_t flags = p == &chip.pwm ? 0x101u : 0x1u;
        EXPECT_EQ(p->read(counter_reg::TC, 4), 12u) << p->name();
        EXPECT_EQ(p->read(counter_reg::IR, 4), flags) << p->name();
        p->write(counter_reg::IR, 4, 1);
        EXPECT_EQ(p->read(counter_reg::IR, 4), flags & ~1u) << p->name();
        p->write(counter_reg::TCR, 4, 9);
    }
    EXPECT_EQ(chip.timer.read(counter_reg::TCR, 4), 1u);
    EXPECT_EQ(chip.pwm.read(counter_reg::TCR, 4), 9u);
}

TEST(RegisterMaps, ATableThatContradictsItselfIsRefused)
{
    constexpr uint32_t kAll = 0xFFFFFFFFu;
    struct Case {
        const char *name;
        std::array<Register, 2> table;
        const char *says;
    };
    const Case cases[] = {
        {"overlap",
         {{{0, 0x10, "A", 0, Access::read_write, kAll, 2}, {1, 0x14, "B", 0, Access::read_write, kAll}}},
         "B overlaps another register"},
        {"same id",
         {{{0, 0x10, "A", 0, Access::read_write, kAll}, {0, 0x14, "B", 0, Access::read_write, kAll}}},
         "B has the id of another register"},
        {"outside",
         {{{0, 0x10, "A", 0, Access::read_write, kAll}, {1, 0xFFC, "B", 0, Access::read_write, kAll, 2}}},
         "B lies outside the block"},
        {"unaligned",
         {{{0, 0x10, "A", 0, Access::read_write, kAll}, {1, 0x16, "B", 0, Access::read_write, kAll}}},
         "B lies outside the block"},
    };
    for (const Case &c : cases) {
        Recorder diag;
        try {
            RegisterBlock block("X", 0, 0x1000, c.table, diag);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::logic_error &e) {
            EXPECT_EQ(std::string(e.what()), std::string("X.") + c.says) << c.name;
        }
    }
    // Banks may share offsets.
    constexpr std::array<Register, 2> banked{
        {{0, 0x10, "A", 0, Access::read_write, kAll, 1, 1}, {1, 0x10, "B", 0, Access::read_write, kAll, 1, 2}}};
    Recorder diag;
    EXPECT_NO_THROW(RegisterBlock("X", 0, 0x1000, banked, diag));
}

}  // namespace
}  // namespace speedlab

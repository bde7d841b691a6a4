// The chip's peripheral models against the register facts of the LPC4078,
// one model at a time on a bare clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "lpc4078/pwm1.h"
#include "lpc4078/qei.h"
#include "wire/serial_line.h"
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

TEST(Clock, EarlierCyclesKeepTheTimesTheyHad)
{
    Clock clock;
    clock.advance(400);                               // 12 MHz CPU, 3 MHz PCLK
    clock.set_rates(board_rates());
    clock.advance(1200);                              // 120 MHz CPU, 60 MHz PCLK
    clock.set_rates(ClockRates{120000000, 2, 4});
    clock.advance(400);                               // 60 MHz CPU, 30 MHz PCLK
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
    struct Later {
        bool write;
        uint32_t offset, value;   // written once the CPU runs at 120 MHz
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
        {"fewer flash wait states at 120 MHz", true, 3, 0x403A, {true, 0x000, 0x303A}, "FLASHTIM"},
        {"oscillator stopped under the CPU", true, 3, 0x403A, {true, 0x1A0, 0x00}, "stopped"},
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
        if (c.later.write) {
            ASSERT_TRUE(d.faults.empty()) << c.name << ": " << d.faults.front();
            set_reg(c.later.offset, c.later.value);
        }
        ASSERT_FALSE(d.faults.empty()) << c.name << " was accepted";
        EXPECT_NE(d.faults.front().find(c.expected), std::string::npos) << c.name << ": " << d.faults.front();
    }
}

TEST_F(SysconFixture, StartUpTimesAreKeptThroughAClockChange)
{
    // The CPU clock is halved halfway through each wait: the deadline stays
    // where it was in time, and next_event() points at it.
    struct Case {
        const char *name;
        uint32_t status_offset, ready_bit;
        double wait;
    };
    const Case cases[] = {
        {"oscillator (SCS.OSCSTAT)", 0x1A0, 1u << 6, 1e-3},
        {"PLL0 (PLL0STAT.PLOCK)", 0x088, 1u << 10, 100e-6},
    };
    for (const Case &c : cases) {
        Clock fresh;
        Recorder d;
        Syscon s(fresh, d, [](uint32_t) {});
        auto to_cycle = [&](Cycle at) {
            fresh.advance(at - fresh.now());
            s.advance_to(fresh.now());
        };
        auto wait = [&](double dt) { to_cycle(fresh.cycle_at_seconds(fresh.seconds() + dt)); };
        s.write(0x1A0, 4, 0x20);
        if (c.status_offset == 0x088) {
            wait(1.1e-3);
            s.write(0x10C, 4, 1);
            s.write(0x084, 4, 9);
            s.write(0x080, 4, 1);
            s.write(0x08C, 4, 0xAA);
            s.write(0x08C, 4, 0x55);
        }
        const double started = fresh.seconds();
        wait(c.wait / 2);
        s.write(0x104, 4, 2);                     // CPU clock divided by 2
        ASSERT_EQ(fresh.rates().cpu_hz(), 6000000u) << c.name;
        const Cycle ready = s.next_event();
        EXPECT_NEAR(fresh.seconds_at(ready), started + c.wait, 1 / 6e6) << c.name;
        to_cycle(ready - 1);
        EXPECT_EQ(s.read(c.status_offset, 4) & c.ready_bit, 0u) << c.name;
        to_cycle(ready);
        EXPECT_EQ(s.read(c.status_offset, 4) & c.ready_bit, c.ready_bit) << c.name;
        EXPECT_TRUE(d.faults.empty()) << c.name << ": " << d.faults.front();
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

TEST_F(TimerFixture, AMatchBelowTcComesAfterTheWrap)
{
    const PclkTick start = clock.pclk();
    timer.write(0x08, 4, 0xFFFFFFF0u);   // TC
    timer.write(0x18, 4, 5);             // MR0
    timer.write(0x14, 4, 1);             // flag on MR0
    timer.write(0x04, 4, 1);
    to_tick(start + 16 + 5);             // through 0xFFFFFFFF to 0, then up to 5
    EXPECT_EQ(timer.read(0x08, 4), 5u);
    EXPECT_EQ(timer.read(0x00, 4), 0u);
    to_tick(start + 16 + 6);
    EXPECT_EQ(timer.read(0x00, 4), 1u);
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

TEST_F(PwmFixture, PollingLerStopsAtTheResetThatClearsIt)
{
    // No interrupt flag is enabled; a loop polling LER is brought forward
    // from event to event, and must see it clear at the period's end.
    ASSERT_EQ(pwm.read(0x50, 4), 7u);
    PclkTick seen_set = start;
    for (int i = 0; i < 10 && pwm.read(0x50, 4) != 0; ++i) {
        seen_set = clock.pclk();
        const Cycle next = pwm.next_event();
        ASSERT_NE(next, kNever) << "LER 7 at tick " << clock.pclk() - start << " would never change";
        clock.advance(next - clock.now());
        pwm.advance_to(clock.now());
    }
    EXPECT_EQ(pwm.read(0x50, 4), 0u);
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
        bool before_pwm_on;      // written before TCR turns PWM mode on at tick 0
        PclkTick at;             // else written at this tick
        uint32_t offset, value;
        PclkTick reset;          // the counter's next reset on MR0
    };
    const Case cases[] = {
        {"TC set before PWM mode is on", true, 0, 0x08, 400, 100 * 60},
        {"TC beyond MR0 counts through its wrap", true, 0, 0x08, 0xFFFFFFF0u, (16 + 500) * 60},
        {"TC written in a period", false, 100 * 60, 0x08, 300, 100 * 60 + 200 * 60},
        {"PC written in a period", false, 100 * 60, 0x10, 30, 500 * 60 - 30},
    };
    for (const Case &c : cases) {
        Clock clock;
        clock.set_rates(board_rates());
        Recorder diag;
        Pwm1 pwm(clock, diag);
        pwm.set_powered(true);
        auto to_tick = [&](PclkTick t) {
            clock.advance(clock.cycle_at_pclk(t) - clock.now());
            pwm.advance_to(clock.now());
        };
        pwm.write(0x0C, 4, 59);
        pwm.write(0x18, 4, 499);
        pwm.write(0x1C, 4, 100);
        pwm.write(0x14, 4, 2);
        pwm.write(0x4C, 4, 0x200);
        if (c.before_pwm_on) pwm.write(c.offset, 4, c.value);
        pwm.write(0x04, 4, 9);
        if (!c.before_pwm_on) {
            to_tick(c.at);
            pwm.write(c.offset, 4, c.value);
        }
        const PclkTick from = clock.pclk();
        EXPECT_FALSE(pwm.output_at(1, from)) << c.name << ": TC is past MR1";
        EXPECT_EQ(pwm.next_output_change(from), c.reset) << c.name;
        EXPECT_FALSE(pwm.output_at(1, c.reset - 1)) << c.name;
        EXPECT_TRUE(pwm.output_at(1, c.reset)) << c.name;
        to_tick(c.reset - 1);
        EXPECT_EQ(pwm.counter().tc, 499u) << c.name;
        to_tick(c.reset);
        EXPECT_EQ(pwm.counter().tc, 0u) << c.name << ": the counter resets where the outputs said";
    }
}

// ------------------------------------------------------------------ QEI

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

struct QeiFixture : ::testing::Test, QeiRig {};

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
        r.qei.write(0x010, 4, 1000);                 // MAXPOS
        r.qei.write(0x008, 4, 4 | c.dirinv);
        const PclkTick t0 = r.clock.pclk();
        for (int i = 0; i < 3; ++i) r.step(c.direction, t0 + 10 + 10 * static_cast<PclkTick>(i));
        r.to_tick(t0 + 100);
        EXPECT_EQ(r.qei.read(0x00C, 4), c.pos) << "DIRINV " << c.dirinv << ", direction " << c.direction;
        EXPECT_EQ(r.qei.read(0x004, 4), c.dir) << "DIRINV " << c.dirinv << ", direction " << c.direction;
    }
}

TEST_F(QeiFixture, UnpoweredItCountsNothingAndFollowsTheLevels)
{
    qei.write(0x010, 4, 1000);
    const PclkTick t0 = clock.pclk();
    to_tick(t0 + 100);
    qei.set_powered(false);
    for (int i = 0; i < 7; ++i) step(+1, t0 + 200 + 100 * static_cast<PclkTick>(i));
    to_tick(t0 + 1000);
    qei.set_powered(true);
    to_tick(t0 + 1100);
    EXPECT_EQ(qei.read(0x030, 4), 0u) << "edges while unpowered are not counted at power-on";
    EXPECT_EQ(qei.read(0x00C, 4), 0u);
    EXPECT_EQ(qei.read(0xFE0, 4), 0u);
    // The next step is decoded from the levels the inputs have now.
    step(+1, t0 + 1200);
    to_tick(t0 + 1300);
    EXPECT_EQ(qei.read(0x030, 4), 1u);
    EXPECT_EQ(qei.read(0x00C, 4), 1u);
    EXPECT_EQ(qei.read(0x004, 4), 0u) << "forward";
    EXPECT_EQ(qei.read(0xFE0, 4) & (1u << 4), 0u) << "no ERR_Int";
}

TEST_F(QeiFixture, VelocityTimerKeepsItsTimeWhileUnpowered)
{
    const PclkTick t0 = clock.pclk();   // the window ends at t0 + 30001
    to_tick(t0 + 10000);
    qei.set_powered(false);
    to_tick(t0 + 50000);
    qei.set_powered(true);
    const PclkTick on = clock.pclk();
    EXPECT_EQ(qei.read(0x02C, 4), 20000u) << "TIME as it was at power-off";
    to_tick(on + 20000);
    EXPECT_EQ(qei.read(0xFE0, 4) & Qei::TIM_Int, 0u);
    to_tick(on + 20001);
    EXPECT_EQ(qei.read(0xFE0, 4) & Qei::TIM_Int, Qei::TIM_Int);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].end_tick, on + 20001);
}

TEST_F(QeiFixture, WindowEndsToStopAtNeedALoad)
{
    const PclkTick t0 = clock.pclk();
    EXPECT_EQ(qei.next_window_cycle(), clock.cycle_at_pclk(t0 + 30001));
    qei.write(0x028, 4, 0);
    qei.write(0x000, 4, 4);
    EXPECT_EQ(qei.next_window_cycle(), kNever) << "LOAD = 0 ends a window every PCLK cycle";
    to_tick(t0 + 5000);
    EXPECT_EQ(qei.read(0xFE0, 4) & Qei::TIM_Int, Qei::TIM_Int);
    EXPECT_EQ(qei.read(0x034, 4), 0u);
    EXPECT_TRUE(windows.empty());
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
        {false, 100, 100, false},
        {true, 99, 100, true},
        {true, 100, 100, false},
        {true, 101, kNever, false},
        {true, 300, kNever, true},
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

// ------------------------------------------------------------------ UART0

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

struct UartFixture : ::testing::Test, UartBench {};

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

TEST_F(UartFixture, CountsFramingErrorsAndSaysWhichRatesDiffer)
{
    // One S from the host at each rate; the board's divisor of 390 gives
    // 9615 baud at 60 MHz, which the report takes from the registers.
    struct Case {
        double baud;
        std::vector<std::string> says;   // empty: nothing to report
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

}  // namespace
}  // namespace speedlab

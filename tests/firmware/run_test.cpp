// The experiment from reset to the end of the run, on the simulated board:
// the start-up order, one control cycle per encoder window for the whole
// run, the end of the run, and the two logs, judged against the firmware's
// own control law compiled natively and fed the window counts the trace
// recorded. The guard image shows that a bad capture length stops
// everything before it starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware_harness.h"
#include "link/scripted_host.h"

namespace speedlab::fwtest {
namespace {

constexpr unsigned kRunMilliseconds = experiment::run_length_ms;
// TIMER0 counts one millisecond per 60000 peripheral clocks.
constexpr uint64_t kTicksPerMillisecond = 60000;
// A PWM1 period: 500 counts of 60 peripheral clocks.
constexpr uint64_t kPwmPeriodTicks = 500 * 60;

std::string bits_text(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.17g (%a)", v, v);
    return text;
}

// One run of the image, shared by every test here: the native law's
// histories live in statics that start at zero once per process, so the
// replay that judges the run can be made only once.
class Run : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        run_ = run_image(firmware_image(), std::nullopt);
        if (run_->result.reason != StopReason::waiting_forever || !run_->trace.error.empty()) return;
        native_ = std::make_unique<std::vector<NativeCycle>>(replay_natively(run_->trace.cycles));
        // Time for the stop to be latched and a few windows to be recorded
        // with the motor stopped; the firmware only polls the UART meanwhile.
        run_->board->idle_for(0.005);
    }
    static void TearDownTestSuite()
    {
        native_.reset();
        run_.reset();
    }

    void SetUp() override { ASSERT_EQ(run_->at_main.reason, StopReason::stop_condition) << run_->at_main.message; }

    // For the tests that follow the run past its set-up: it ended as it
    // must and its trace reads as a run.
    static void expect_complete_run()
    {
        // Without a host the firmware ends up waiting for a request.
        ASSERT_EQ(run_->result.reason, StopReason::waiting_forever) << run_->result.message;
        ASSERT_TRUE(run_->result.warnings.empty()) << run_->result.warnings.front();
        ASSERT_EQ(run_->trace.error, "") << listing(around(run_->trace.error_row), *run_->board);
        ASSERT_TRUE(native_);
    }

    static const RunTrace &trace() { return run_->trace; }
    static Board &board() { return *run_->board; }
    static const std::vector<NativeCycle> &native() { return *native_; }

    // The windows the QEI closed after its set-up restarted the velocity
    // timer (a window of the old timer may close while it is programmed).
    static std::vector<WindowRecord> windows_after_setup()
    {
        const RunTrace &t = trace();
        Cycle restart = 0;
        for (size_t i = 0; i < t.setup_rows; ++i) {
            if (as_access(t.rows[i]) == write_of(reg::QEI_CON, 4)) restart = t.rows[i].cycle;
        }
        std::vector<WindowRecord> out;
        for (const WindowRecord &w : board().windows()) {
            if (w.cycle > restart) out.push_back(w);
        }
        return out;
    }

    static Cycle arming_cycle() { return trace().rows[trace().setup_rows - 1].cycle; }

    // The rows of the trace that lead up to `row`.
    static std::vector<Access> around(size_t row)
    {
        const size_t begin = row > 12 ? row - 12 : 0;
        return as_accesses(run_->trace.rows, begin, row + 4);
    }

    static std::unique_ptr<TracedRun> run_;
    static std::unique_ptr<std::vector<NativeCycle>> native_;
};

std::unique_ptr<TracedRun> Run::run_;
std::unique_ptr<std::vector<NativeCycle>> Run::native_;

TEST_F(Run, SetsUpSerialLinkDriveEncoderAndRunTimerInThatOrder)
{
    const RunTrace &t = trace();
    ASSERT_EQ(t.setup_rows, run_->expected_setup.size());
    const std::vector<Access> made = as_accesses(t.rows, 0, t.setup_rows);
    EXPECT_EQ(made, run_->expected_setup) << "made:\n"
                                          << listing(made, board()) << "expected:\n"
                                          << listing(run_->expected_setup, board());

    // Each driver's accesses come from its own set-up operation, one after
    // the other.
    std::vector<std::string> order;
    for (size_t i = 0; i < t.setup_rows; ++i) {
        const std::string f = function_at(board().image(), t.rows[i].pc);
        if (order.empty() || order.back() != f) order.push_back(f);
    }
    const std::vector<std::string> expected = {"inicializar_uart0_con_ocho_bits_sin_paridad_un_stop_bit",
                                               "inicializar_PWM1", "inicializar_QEI",
                                               "programar_interrupcion_de_milisegundos_con_timer0"};
    EXPECT_EQ(order, expected);
    // Then the run timer is checked, before the first speed read.
    ASSERT_GT(t.rows.size(), t.setup_rows + 1);
    EXPECT_EQ(as_access(t.rows[t.setup_rows]), read_of(reg::T0_IR, 0));
    EXPECT_EQ(as_access(t.rows[t.setup_rows + 1]), write_of(reg::QEI_CLR, reg::TIM_Int));
}

TEST_F(Run, RunsOneControlCyclePerEncoderWindowWithNoneSkipped)
{
    ASSERT_NO_FATAL_FAILURE(expect_complete_run());
    const RunTrace &t = trace();
    const std::vector<WindowRecord> windows = windows_after_setup();
    ASSERT_GT(windows.size(), t.cycles.size()) << "fewer windows than cycles";
    for (size_t k = 0; k < t.cycles.size(); ++k) {
        const SpeedReadRecord &r = t.cycles[k].read;
        // Cycle k takes window k: it cleared the flag before that window
        // closed and read the count before the next one did.
        const bool fits = r.cleared < windows[k].cycle && windows[k].cycle <= r.window_seen &&
                          r.window_seen < windows[k + 1].cycle && r.cap == windows[k].edges && r.load == 30000u;
        if (!fits) {
            ADD_FAILURE() << "cycle " << k << " cleared at " << r.cleared << ", saw the window at " << r.window_seen
                          << " and read CAP " << r.cap << " (LOAD " << r.load << "); window " << k << " closed at "
                          << windows[k].cycle << " with " << windows[k].edges << " edges, window " << k + 1 << " at "
                          << windows[k + 1].cycle;
            break;
        }
    }
    // No window closed unread before the run ended.
    EXPECT_GT(windows[t.cycles.size()].cycle, t.rows[t.expiry_row].cycle);
}

TEST_F(Run, EndsWithTheCycleInProgressAtExpiryAndStopsTheMotorRightAfter)
{
    ASSERT_NO_FATAL_FAILURE(expect_complete_run());
    const RunTrace &t = trace();
    const Clock &clock = board().clock();
    ASSERT_EQ(as_access(t.rows[t.setup_rows - 1]), write_of(reg::T0_TCR, 1));

    // MR0 holds 2999: the flag rises one peripheral clock after TC reaches
    // it, 2999 ms after arming, not 3000.
    const PclkTick flag = clock.pclk_at(arming_cycle()) + (kRunMilliseconds - 1) * kTicksPerMillisecond + 1;
    const Cycle flag_cycle = clock.cycle_at_pclk(flag);
    ASSERT_FALSE(t.cycles.empty());
    EXPECT_LT(t.cycles.back().checked, flag_cycle) << "a cycle began after the flag rose";
    EXPECT_GE(t.rows[t.expiry_row].cycle, flag_cycle) << "the run ended before the flag rose";
    const double window_seconds = static_cast<double>(kWindowTicks) / 60e6;
    const double run_seconds = clock.seconds_at(flag_cycle) - clock.seconds_at(arming_cycle());
    EXPECT_NEAR(static_cast<double>(t.cycles.size()), run_seconds / window_seconds, 1.0);

    // The last cycle updates the drive in full, as every other does.
    EXPECT_EQ(t.cycles.back().drive, native().back().drive) << listing(t.cycles.back().drive, board());

    // The stop follows the check at once, and nothing but the serial port is
    // touched after it.
    const std::vector<Access> after = as_accesses(t.rows, t.expiry_row + 1, t.rows.size());
    const std::vector<Access> stop = {write_of(reg::PWM1_MR1, 0), write_of(reg::PWM1_MR2, 0),
                                      write_of(reg::PWM1_LER, 6)};
    ASSERT_GE(after.size(), stop.size());
    EXPECT_EQ(std::vector<Access>(after.begin(), after.begin() + 3), stop) << listing(after, board());
    for (size_t i = t.expiry_row + 1; i < t.expiry_row + 4; ++i) {
        EXPECT_EQ(function_at(board().image(), t.rows[i].pc), "parar_motor");
    }
    for (size_t i = 3; i < after.size(); ++i) {
        if (after[i].address < reg::U0 || after[i].address >= reg::U0 + 0x1000) {
            ADD_FAILURE() << "after the stop: " << after[i] << " " << board().register_name(after[i].address);
            break;
        }
    }

    // Both outputs are latched at zero from the next PWM period on, and the
    // drive before was not zero already.
    const Cycle stopped = t.rows[t.expiry_row + 3].cycle;
    const Cycle latched = clock.cycle_at_pclk(clock.pclk_at(stopped) + kPwmPeriodTicks);
    bool driving_before = false;
    size_t stopped_windows = 0;
    for (const WindowRecord &w : board().windows()) {
        if (w.cycle < stopped) driving_before = w.mr1 != 0 || w.mr2 != 0;
        if (w.cycle <= latched) continue;
        ++stopped_windows;
        EXPECT_EQ(w.mr1, 0u) << "window at " << w.seconds << " s";
        EXPECT_EQ(w.mr2, 0u) << "window at " << w.seconds << " s";
    }
    EXPECT_TRUE(driving_before);
    EXPECT_GT(stopped_windows, 2u);
    EXPECT_EQ(board().pwm1().active_match(1), 0u);
    EXPECT_EQ(board().pwm1().active_match(2), 0u);
    EXPECT_EQ(peek_register(board(), reg::PWM1_LER), 0u) << "the stop was never latched";
}

TEST_F(Run, EveryDriveUpdateIsTheNativeLawsForTheRecordedWindows)
{
    ASSERT_NO_FATAL_FAILURE(expect_complete_run());
    const RunTrace &t = trace();
    ASSERT_EQ(native().size(), t.cycles.size());
    for (size_t k = 0; k < t.cycles.size(); ++k) {
        if (t.cycles[k].drive != native()[k].drive) {
            ADD_FAILURE() << "cycle " << k << " of " << t.cycles.size() << ": speed " << bits_text(native()[k].speed)
                          << ", native u " << bits_text(native()[k].law.u) << "\nmade:\n"
                          << listing(t.cycles[k].drive, board()) << "expected:\n"
                          << listing(native()[k].drive, board());
            break;
        }
    }
    // The law's histories on the board end where the native ones do, bit
    // for bit: every step of every action agreed, not only its rounding to
    // a match value.
    const LawStep &last = native().back().law;
    const struct {
        const char *name;
        double expected;
    } statics[] = {
        {"accion_integral::buffer_u", last.n},
        {"accion_integral::buffer_e", last.e},
        {"accion_derivada::buffer_u", last.d},
        {"accion_derivada::buffer_e", last.e_fd},
        {"filtro_accion_derivada::buffer_e_fd", last.e_fd},
        {"filtro_accion_derivada::buffer_e", last.e},
    };
    for (const auto &s : statics) {
        const double on_board = read_double(board(), s.name);
        EXPECT_TRUE(same_bits(on_board, s.expected))
            << s.name << " is " << bits_text(on_board) << ", natively " << bits_text(s.expected);
    }
}

TEST_F(Run, LogsTheFirst600SpeedsBitForBitAndNothingAfter)
{
    ASSERT_NO_FATAL_FAILURE(expect_complete_run());
    const RunTrace &t = trace();
    ASSERT_GT(t.cycles.size(), kLogLength) << "the run was too short to fill the log";
    const std::vector<float> speeds = read_float_array(board(), "main::buffer");
    const std::vector<float> references = read_float_array(board(), "main::buffer_setpoints");
    ASSERT_EQ(speeds.size(), kLogLength);
    ASSERT_EQ(references.size(), kLogLength);
    for (size_t k = 0; k < kLogLength; ++k) {
        const float expected = static_cast<float>(native()[k].speed);
        if (!same_bits(speeds[k], expected)) {
            ADD_FAILURE() << "speed " << k << " logged as " << bits_text(speeds[k]) << ", window speed "
                          << bits_text(native()[k].speed);
            break;
        }
    }
    for (size_t k = 0; k < kLogLength; ++k) {
        if (!same_bits(references[k], static_cast<float>(kSetpoint))) {
            ADD_FAILURE() << "reference " << k << " logged as " << bits_text(references[k]);
            break;
        }
    }
    // The later cycles changed nothing past the logs: the SRAM above the
    // statics still holds the pattern it was painted with at reset.
    const Section *bss = board().image().find_section(".bss");
    ASSERT_NE(bss, nullptr);
    const uint32_t bss_end = bss->address + bss->size;
    constexpr uint32_t kSramEnd = 0x10010000;
    std::vector<uint8_t> above(kSramEnd - bss_end);
    board().read_memory(bss_end, above.data(), above.size());
    for (size_t i = 0; i < above.size(); ++i) {
        if (above[i] != 0xA5) {
            ADD_FAILURE() << "SRAM at " << hex(bss_end + static_cast<uint32_t>(i), 8) << " was written";
            break;
        }
    }
}

// ---------------------------------------------------------------- the guard

TEST(GuardImage, TouchesNoPeripheralAndSendsNothing)
{
    Board board(guard_image(), traced_options());
    HostScript script = capture_script(0.002);
    script.sends.push_back({0.02, "SS"});
    auto host = std::make_unique<ScriptedHost>(script);
    const ScriptedHost &h = *host;
    board.set_host(std::move(host));

    const RunResult at_main = run_to(board, "main");
    ASSERT_EQ(at_main.reason, StopReason::stop_condition) << at_main.message;
    const uint32_t pconp = board.syscon().pconp();
    board.clear_trace();
    const RunResult r = board.run();
    ASSERT_EQ(r.reason, StopReason::idle) << r.message;
    EXPECT_EQ(function_at(board.image(), r.pc), "main") << r.where;
    EXPECT_TRUE(board.trace().accesses().empty()) << listing(as_accesses(board.trace().accesses()), board);

    // The host's requests come and go; nothing answers them.
    board.idle_for(0.05);
    board.drain();
    EXPECT_TRUE(h.received().empty()) << h.received_text();
    EXPECT_EQ(board.syscon().pconp(), pconp);
    EXPECT_EQ(peek_register(board, reg::PWM1_TCR), 0u);
    EXPECT_FALSE(board.qei().powered());
    EXPECT_FALSE(board.timer0().counter().enabled);
    EXPECT_TRUE(board.windows().empty());
}

}  // namespace
}  // namespace speedlab::fwtest

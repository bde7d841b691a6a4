// The host's copy of the experiment's constants (experiment.h) against the
// image: each one as the firmware shows it when it runs on the simulated
// board, and the capture length as speedlab-capture reads it from the
// image's symbols. The gains, the reference, the run length and the rate are
// folded into the firmware's code, so its behaviour is what can tell them.
// The first control cycle is worked out here from the filters' definitions,
// independently of the firmware's arithmetic headers.
#include <elf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "firmware_harness.h"
#include "host/image_constants.h"

namespace speedlab::fwtest {
namespace {

// The image from reset up to the first drive update: the set-up is done, the
// first window read and the control law has taken its first step.
struct FirstCycle {
    std::unique_ptr<Board> board;
    double u = 0.0;  // the drive the law computed, as passed to the PWM
};

FirstCycle run_first_cycle()
{
    FirstCycle f;
    f.board = std::make_unique<Board>(firmware_image(), BoardOptions{});
    const RunResult at_main = run_to(*f.board, "main");
    EXPECT_EQ(at_main.reason, StopReason::stop_condition) << at_main.message;
    const RunResult at_drive = run_to(*f.board, "ajustar_velocidad_PWM1");
    EXPECT_EQ(at_drive.reason, StopReason::stop_condition) << at_drive.message;
    f.u = f.board->cpu().reg_double(0);
    return f;
}

double pclk_hz(Board &board) { return static_cast<double>(board.clock().rates().pclk_hz()); }

TEST(HostConstants, AreWhatTheFirmwaresFirstControlCycleShows)
{
    const FirstCycle f = run_first_cycle();
    Board &board = *f.board;
    // The motor is at rest during the first window: the error is the reference.
    ASSERT_EQ(read_float_array(board, "main::buffer").front(), 0.0f);
    const double e = read_double(board, "accion_integral::buffer_e");
    EXPECT_EQ(e, experiment::reference_rad_s);

    // Each action's first step, with the host's gains and sample time, bit
    // for bit.
    const double ts = experiment::sample_time_s;
    const double n = ((experiment::ki * ts) * 0.5) * e;
    EXPECT_EQ(read_double(board, "accion_integral::buffer_u"), n) << "Ki";
    const double tf = experiment::derivative_filter_s;
    const double e_fd = (ts / ((tf * 2.0) + ts)) * e;
    EXPECT_EQ(read_double(board, "filtro_accion_derivada::buffer_e_fd"), e_fd) << "the filter's time constant";
    const double d = (experiment::kd * (2.0 / ts)) * e_fd;
    EXPECT_EQ(read_double(board, "accion_derivada::buffer_u"), d) << "Kd";
    EXPECT_EQ(f.u, (n + d) + experiment::kp * e) << "Kp";
}

// Values the set-up left in the peripherals, and what a whole run logs.
struct Tie {
    const char *name;
    double host;                              // the host's copy
    std::function<double(Board &)> firmware;  // what the image shows
    double tolerance;
};

void PrintTo(const Tie &t, std::ostream *out) { *out << t.name; }

const Tie ties[] = {
    {"run_length_ms", static_cast<double>(experiment::run_length_ms),
     [](Board &b) {
         // TIMER0 counts PR + 1 clocks a tick and flags MR0 + 1 ticks after arming.
         const double tick_s = (peek_register(b, reg::T0_PR) + 1.0) / pclk_hz(b);
         return (peek_register(b, reg::T0_MR0) + 1.0) * tick_s * 1000.0;
     },
     1e-9},
    {"sample_time_s", experiment::sample_time_s, [](Board &b) { return peek_register(b, reg::QEI_LOAD) / pclk_hz(b); },
     0.0},
    // The divisors give the nearest rate they can; a UART tolerates 2.5 %.
    {"default_baud", static_cast<double>(experiment::default_baud), [](Board &b) { return b.uart0().baud(); },
     0.025 * experiment::default_baud},
};

class HostConstant : public ::testing::TestWithParam<Tie> {};

TEST_P(HostConstant, IsWhatTheFirmwareSetsUp)
{
    const FirstCycle f = run_first_cycle();
    const Tie &t = GetParam();
    EXPECT_NEAR(t.firmware(*f.board), t.host, t.tolerance);
}

INSTANTIATE_TEST_SUITE_P(SetUp, HostConstant, ::testing::ValuesIn(ties),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(HostConstants, SampleTimeIsTheControlLawsOwn)
{
    // The law's actions take the sample time as a literal of their own.
    Board board(firmware_image(), BoardOptions{});
    ASSERT_EQ(run_to(board, "main").reason, StopReason::stop_condition);
    const CallResult integral = board.call("accion_integral", {{}, {1.0, 1.0}});
    ASSERT_EQ(integral.run.reason, StopReason::stop_condition) << integral.run.message;
    EXPECT_EQ(integral.d0, (1.0 * experiment::sample_time_s) * 0.5);
    const CallResult derivative = board.call("accion_derivada", {{}, {1.0, 1.0}});
    ASSERT_EQ(derivative.run.reason, StopReason::stop_condition) << derivative.run.message;
    EXPECT_EQ(derivative.d0, 2.0 / experiment::sample_time_s);
}

TEST(HostConstants, AreWhatAWholeRunLogs)
{
    Board board(firmware_image(), BoardOptions{});
    const RunResult r = board.run();
    ASSERT_EQ(r.reason, StopReason::waiting_forever) << r.message;
    const std::vector<float> speeds = read_float_array(board, "main::buffer");
    const std::vector<float> references = read_float_array(board, "main::buffer_setpoints");
    EXPECT_EQ(speeds.size(), experiment::capture_length);
    ASSERT_EQ(references.size(), experiment::capture_length);
    for (const float v : references) ASSERT_EQ(v, static_cast<float>(experiment::reference_rad_s));
    // Every logged speed is a whole number of edges of one step each, and
    // the slowest ones are one edge.
    double slowest = INFINITY;
    for (const float v : speeds) {
        const double edges = static_cast<double>(v) / experiment::speed_step_rad_s;
        ASSERT_NEAR(edges, std::round(edges), 1e-4) << v << " rad/s is not a whole number of edges";
        if (v != 0.0f) slowest = std::fmin(slowest, std::fabs(static_cast<double>(v)));
    }
    EXPECT_NEAR(slowest, experiment::speed_step_rad_s, 1e-7);
}

// ---------------------------------------------------------------- what speedlab-capture reads

std::vector<char> image_bytes()
{
    std::ifstream in(image_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The image with the symbol `mangled` changed by `change`, as another build
// of the firmware would have it.
std::vector<char> with_symbol(std::vector<char> bytes, const std::string &mangled,
                              const std::function<void(Elf32_Sym &)> &change)
{
    Elf32_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr sh;
        std::memcpy(&sh, bytes.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        if (sh.sh_type != SHT_SYMTAB) continue;
        Elf32_Shdr strings;
        std::memcpy(&strings, bytes.data() + eh.e_shoff + sh.sh_link * eh.e_shentsize, sizeof strings);
        for (uint32_t at = sh.sh_offset; at + sizeof(Elf32_Sym) <= sh.sh_offset + sh.sh_size; at += sizeof(Elf32_Sym)) {
            Elf32_Sym sym;
            std::memcpy(&sym, bytes.data() + at, sizeof sym);
            if (mangled != bytes.data() + strings.sh_offset + sym.st_name) continue;
            change(sym);
            std::memcpy(bytes.data() + at, &sym, sizeof sym);
            return bytes;
        }
    }
    ADD_FAILURE() << "no symbol " << mangled << " in " << image_path();
    return bytes;
}

// The image with logs of `speed_bytes` and `reference_bytes`.
ElfImage with_logs(uint32_t speed_bytes, uint32_t reference_bytes)
{
    std::vector<char> bytes =
        with_symbol(image_bytes(), "_ZZ4mainE6buffer", [&](Elf32_Sym &s) { s.st_size = speed_bytes; });
    bytes = with_symbol(std::move(bytes), "_ZZ4mainE16buffer_setpoints",
                        [&](Elf32_Sym &s) { s.st_size = reference_bytes; });
    return ElfImage::parse("other.elf", std::move(bytes));
}

TEST(ImageConstants, TheCaptureLengthIsTheSizeOfTheImagesLogs)
{
    EXPECT_EQ(host::constants_of_image(firmware_image()).capture_length, experiment::capture_length);

    // Another build with logs of 400 samples.
    const ElfImage other = with_logs(400 * 4, 400 * 4);
    const experiment::Constants c = host::constants_of_image(other);
    EXPECT_EQ(c.capture_length, 400u);
    // What no symbol names stays the host's copy.
    EXPECT_EQ(c.kp, experiment::kp);
    EXPECT_EQ(c.reference_rad_s, experiment::reference_rad_s);
    EXPECT_EQ(c.run_length_ms, experiment::run_length_ms);
}

TEST(ImageConstants, LogsThatDoNotMakeACaptureLengthAreRefused)
{
    const struct {
        const char *what;
        uint32_t speed_bytes, reference_bytes;
    } cases[] = {
        {"of different lengths", 400 * 4, 600 * 4}, {"not whole floats", 401 * 4 + 2, 401 * 4 + 2}, {"empty", 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ElfImage other = with_logs(c.speed_bytes, c.reference_bytes);
        try {
            host::constants_of_image(other);
            ADD_FAILURE() << "accepted";
        } catch (const ImageError &e) {
            EXPECT_NE(std::string(e.what()).find("main::buffer of " + std::to_string(c.speed_bytes) + " bytes"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(ImageConstants, AnImageThatNamesNoLogsLeavesTheHostsCopy)
{
    // Both symbols without a name, as in an image stripped of them.
    const auto unnamed = [](Elf32_Sym &s) { s.st_name = 0; };
    std::vector<char> bytes = with_symbol(image_bytes(), "_ZZ4mainE6buffer", unnamed);
    bytes = with_symbol(std::move(bytes), "_ZZ4mainE16buffer_setpoints", unnamed);
    const ElfImage other = ElfImage::parse("stripped.elf", std::move(bytes));
    ASSERT_EQ(other.find_symbol("main::buffer"), nullptr);
    EXPECT_EQ(host::constants_of_image(other).capture_length, experiment::capture_length);

    // With one of the two left, the image is not taken for this experiment's.
    bytes = with_symbol(image_bytes(), "_ZZ4mainE6buffer", unnamed);
    EXPECT_THROW(host::constants_of_image(ElfImage::parse("half.elf", std::move(bytes))), ImageError);
}

}  // namespace
}  // namespace speedlab::fwtest

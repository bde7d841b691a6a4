// The experiment's configuration against what the images do. Each image
// carries the constants it was built with as text (.speedlab.config), which
// speedlab-capture and speedlab-fit read; the default image's are the host's
// copy (experiment.h), and an image built with other gains carries those.
// Each constant is held to what the firmware shows when it runs on the
// simulated board; the gains, the reference, the run length and the rate
// are folded into its code, so its behaviour is what can tell them. The
// first control cycle is worked out here from the filters' definitions,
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
#include "host/report.h"

namespace speedlab::fwtest {
namespace {

// An image of the build and what it says of itself.
struct BuiltImage {
    const char *name;
    const ElfImage &(*image)();
};
void PrintTo(const BuiltImage &b, std::ostream *out) { *out << b.name; }
const BuiltImage built_images[] = {{"default", firmware_image}, {"other_gains", other_gains_image}};

class EachImage : public ::testing::TestWithParam<BuiltImage> {
protected:
    const ElfImage &image() const { return GetParam().image(); }
    experiment::Constants constants() const { return host::constants_of_image(image()); }
};

// The image from reset up to the first drive update: the set-up is done, the
// first window read and the control law has taken its first step.
struct FirstCycle {
    std::unique_ptr<Board> board;
    double u = 0.0;  // the drive the law computed, as passed to the PWM
};

FirstCycle run_first_cycle(const ElfImage &image)
{
    FirstCycle f;
    f.board = std::make_unique<Board>(image, BoardOptions{});
    const RunResult at_main = run_to(*f.board, "main");
    EXPECT_EQ(at_main.reason, StopReason::stop_condition) << at_main.message;
    const RunResult at_drive = run_to(*f.board, "ajustar_velocidad_PWM1");
    EXPECT_EQ(at_drive.reason, StopReason::stop_condition) << at_drive.message;
    f.u = f.board->cpu().reg_double(0);
    return f;
}

double pclk_hz(Board &board) { return static_cast<double>(board.clock().rates().pclk_hz()); }

TEST_P(EachImage, NamesTheGainsAndReferenceItsFirstControlCycleShows)
{
    const experiment::Constants c = constants();
    ASSERT_TRUE(c.from_image) << image().path() << " has no " << host::config_section;
    const FirstCycle f = run_first_cycle(image());
    Board &board = *f.board;
    // The motor is at rest during the first window: the error is the reference.
    ASSERT_EQ(read_float_array(board, "main::buffer").front(), 0.0f);
    const double e = read_double(board, "accion_integral::buffer_e");
    EXPECT_EQ(e, c.reference_rad_s);

    // Each action's first step, with the image's gains and the law's sample
    // time, bit for bit.
    const double ts = experiment::sample_time_s;
    const double n = ((c.ki * ts) * 0.5) * e;
    EXPECT_EQ(read_double(board, "accion_integral::buffer_u"), n) << "Ki";
    const double tf = c.derivative_filter_s;
    const double e_fd = (ts / ((tf * 2.0) + ts)) * e;
    EXPECT_EQ(read_double(board, "filtro_accion_derivada::buffer_e_fd"), e_fd) << "the filter's time constant";
    const double d = (c.kd * (2.0 / ts)) * e_fd;
    EXPECT_EQ(read_double(board, "accion_derivada::buffer_u"), d) << "Kd";
    EXPECT_EQ(f.u, (n + d) + c.kp * e) << "Kp";
}

// Values the set-up left in the peripherals: what the configuration says,
// and what the firmware shows.
struct Tie {
    const char *name;
    std::function<double(const experiment::Constants &)> configured;
    std::function<double(Board &)> firmware;
    double tolerance;
};

const Tie ties[] = {
    {"run_length_ms", [](const experiment::Constants &c) { return static_cast<double>(c.run_length_ms); },
     [](Board &b) {
         // TIMER0 counts PR + 1 clocks a tick and flags MR0 + 1 ticks after arming.
         const double tick_s = (peek_register(b, reg::T0_PR) + 1.0) / pclk_hz(b);
         return (peek_register(b, reg::T0_MR0) + 1.0) * tick_s * 1000.0;
     },
     1e-9},
    {"sample_time_s", [](const experiment::Constants &c) { return c.sample_time_s; },
     [](Board &b) { return peek_register(b, reg::QEI_LOAD) / pclk_hz(b); }, 0.0},
    // The divisors give the nearest rate they can; a UART tolerates 2.5 %.
    {"baud", [](const experiment::Constants &c) { return static_cast<double>(c.baud); },
     [](Board &b) { return b.uart0().baud(); }, 0.025 * experiment::default_baud},
};

TEST_P(EachImage, NamesWhatItsSetUpLeavesInThePeripherals)
{
    const experiment::Constants c = constants();
    const FirstCycle f = run_first_cycle(image());
    for (const Tie &t : ties) EXPECT_NEAR(t.firmware(*f.board), t.configured(c), t.tolerance) << t.name;
}

TEST_P(EachImage, NamesWhatAWholeRunLogs)
{
    const experiment::Constants c = constants();
    Board board(image(), BoardOptions{});
    const RunResult r = board.run();
    ASSERT_EQ(r.reason, StopReason::waiting_forever) << r.message;
    const std::vector<float> speeds = read_float_array(board, "main::buffer");
    const std::vector<float> references = read_float_array(board, "main::buffer_setpoints");
    EXPECT_EQ(speeds.size(), c.capture_length);
    ASSERT_EQ(references.size(), c.capture_length);
    for (const float v : references) ASSERT_EQ(v, static_cast<float>(c.reference_rad_s));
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

INSTANTIATE_TEST_SUITE_P(Built, EachImage, ::testing::ValuesIn(built_images),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(HostConstants, AreTheDefaultImagesConfiguration)
{
    const experiment::Constants c = host::constants_of_image(firmware_image());
    ASSERT_TRUE(c.from_image);
    EXPECT_EQ(c.kp, experiment::kp);
    EXPECT_EQ(c.ki, experiment::ki);
    EXPECT_EQ(c.kd, experiment::kd);
    EXPECT_EQ(c.derivative_filter_s, experiment::derivative_filter_s);
    EXPECT_EQ(c.reference_rad_s, experiment::reference_rad_s);
    EXPECT_EQ(c.capture_length, experiment::capture_length);
    EXPECT_EQ(c.run_length_ms, experiment::run_length_ms);
    EXPECT_EQ(c.baud, experiment::default_baud);
}

TEST(HostConstants, AreNotThoseOfAnImageBuiltWithOtherGains)
{
    // The image built with other settings carries them, not the build's
    // defaults: its configuration follows what it is built with.
    const experiment::Constants c = host::constants_of_image(other_gains_image());
    ASSERT_TRUE(c.from_image);
    EXPECT_NE(c.kp, experiment::kp);
    EXPECT_NE(c.ki, experiment::ki);
    EXPECT_NE(c.kd, experiment::kd);
    EXPECT_NE(c.derivative_filter_s, experiment::derivative_filter_s);
    EXPECT_NE(c.reference_rad_s, experiment::reference_rad_s);
    EXPECT_NE(other_gains_image().build_id(), firmware_image().build_id());
}

TEST(HostConstants, SampleTimeIsTheControlLawsOwn)
{
    // The law's actions take the sample time from the law's arithmetic
    // (arith/pid.h), which the host's copy names too.
    Board board(firmware_image(), BoardOptions{});
    ASSERT_EQ(run_to(board, "main").reason, StopReason::stop_condition);
    const CallResult integral = board.call("accion_integral", {{}, {1.0, 1.0}});
    ASSERT_EQ(integral.run.reason, StopReason::stop_condition) << integral.run.message;
    EXPECT_EQ(integral.d0, (1.0 * experiment::sample_time_s) * 0.5);
    const CallResult derivative = board.call("accion_derivada", {{}, {1.0, 1.0}});
    ASSERT_EQ(derivative.run.reason, StopReason::stop_condition) << derivative.run.message;
    EXPECT_EQ(derivative.d0, 2.0 / experiment::sample_time_s);
}

TEST(HostConstants, TheConfigurationIsNoPartOfWhatIsFlashed)
{
    // Not allocated: no load segment holds it, so neither the .bin nor the
    // .hex nor the board's flash.
    const Section *section = firmware_image().find_section(host::config_section);
    ASSERT_NE(section, nullptr);
    EXPECT_FALSE(section->allocated);
    EXPECT_FALSE(section->contents.empty());
    std::ifstream bin(image_path().substr(0, image_path().size() - 4) + ".bin", std::ios::binary);
    const std::string flashed((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(flashed.empty());
    EXPECT_EQ(flashed.find("kp="), std::string::npos);
    EXPECT_EQ(flashed.find("reference_rad_s="), std::string::npos);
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

// The image's bytes with `from` (found once) replaced by `to` of the same
// length, as a damaged or hand-made file would have them.
std::vector<char> with_text(std::vector<char> bytes, const std::string &from, const std::string &to)
{
    EXPECT_EQ(from.size(), to.size());
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "no " << from << " in " << image_path();
    if (at != std::string::npos) std::copy(to.begin(), to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

// The image as an older build made it, without its configuration: the
// section's name changed.
std::vector<char> without_configuration(std::vector<char> bytes)
{
    return with_text(std::move(bytes), host::config_section, ".speedlab.other!");
}

TEST(ImageConstants, TheCaptureLengthIsTheConfigurationsAndItsLogsMustAgree)
{
    EXPECT_EQ(host::constants_of_image(firmware_image()).capture_length, experiment::capture_length);

    // Logs of 400 samples beside a configuration of 600.
    try {
        host::constants_of_image(with_logs(400 * 4, 400 * 4));
        ADD_FAILURE() << "accepted";
    } catch (const ImageError &e) {
        EXPECT_NE(std::string(e.what()).find("capture length of 600 samples is not its logs' 400"), std::string::npos)
            << e.what();
    }
}

TEST(ImageConstants, AnImageWithoutItsConfigurationLeavesTheHostsCopy)
{
    // An older build with logs of 400 samples: the length its logs give,
    // the rest the host's copy.
    std::vector<char> bytes = without_configuration(image_bytes());
    bytes = with_symbol(std::move(bytes), "_ZZ4mainE6buffer", [](Elf32_Sym &s) { s.st_size = 400 * 4; });
    bytes = with_symbol(std::move(bytes), "_ZZ4mainE16buffer_setpoints", [](Elf32_Sym &s) { s.st_size = 400 * 4; });
    const ElfImage older = ElfImage::parse("older.elf", std::move(bytes));
    ASSERT_EQ(older.find_section(host::config_section), nullptr);
    const experiment::Constants c = host::constants_of_image(older);
    EXPECT_FALSE(c.from_image);
    EXPECT_EQ(c.capture_length, 400u);
    EXPECT_EQ(c.kp, experiment::kp);
    EXPECT_EQ(c.reference_rad_s, experiment::reference_rad_s);
    EXPECT_EQ(c.run_length_ms, experiment::run_length_ms);
}

TEST(ImageConstants, ADamagedConfigurationIsRefused)
{
    const std::string kp = "kp=" + host::format_number(experiment::kp);
    const struct {
        const char *what;
        std::string from, to, said;
    } cases[] = {
        {"a value that is no number", kp, "kp=" + std::string(kp.size() - 3, 'x'), "kp is not a number"},
        {"a key missing", "kd=", "kx=", "lacks kd"},
        {"a line without its =", "\nki=", "\nki:", "is not key=value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ElfImage damaged = ElfImage::parse("damaged.elf", with_text(image_bytes(), c.from, c.to));
        try {
            host::constants_of_image(damaged);
            ADD_FAILURE() << "accepted";
        } catch (const ImageError &e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
}

TEST(ImageConstants, TheGuardImagesCaptureLengthIsRefused)
{
    // 600.5 samples: no capture can have that many, and its firmware halts.
    try {
        host::constants_of_image(guard_image());
        ADD_FAILURE() << "accepted";
    } catch (const ImageError &e) {
        EXPECT_NE(std::string(e.what()).find("capture_length is 600.5, which is not a whole number"), std::string::npos)
            << e.what();
    }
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

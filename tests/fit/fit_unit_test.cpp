// The fit's pieces on their own: edge counts from log lines, the drive
// mapping, run.csv read back, the motor file it writes, the goodness of fit.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "fit/compare.h"
#include "fit/firmware_loop.h"
#include "fit/fit_plot.h"
#include "fit/fit_score.h"
#include "fit/motor_file.h"
#include "fit/motor_fit.h"
#include "fit/run_log.h"
#include "plant/config.h"
#include "test_files.h"

namespace speedlab::fit {
namespace {

using host::testing::ScratchFolder;
using host::testing::write_file;

// Each count goes through the whole chain and back: window_speed turns it into a speed,
// logged_value into what a log line shows of that speed, and edge_count_of has to recover the
// count and the direction from that one number.
TEST(EdgeCounts, EveryCountTheLoopSeesComesBackFromItsLine)
{
    // The range starts at 0 on purpose: the direction has to come back even when no edge was seen,
    // so the forward and the reverse line for n = 0 must differ in the value itself. It ends at
    // 180 because every count here must be exact, and at 200 in reverse that no longer holds.
    for (std::uint32_t n = 0; n <= 180; ++n) {
        for (const bool reverse : {false, true}) {
            const double line = logged_value(window_speed(n, reverse));
            const std::optional<EdgeCount> c = edge_count_of(line);
            ASSERT_TRUE(c.has_value()) << n << " " << reverse << " " << line;
            EXPECT_EQ(c->edges, n) << line;
            EXPECT_EQ(c->reverse, reverse) << line;
            EXPECT_TRUE(c->exact) << line;
        }
    }
}

TEST(EdgeCounts, LinesNoCountShowsOrSeveralShareAreSaid)
{
    // 0.02 rad/s lies between no edge and one.
    EXPECT_FALSE(edge_count_of(0.02).has_value());
    // A NaN compares false with everything, so a range check written the wrong way round would let
    // it through to the conversion.
    EXPECT_FALSE(edge_count_of(std::numeric_limits<double>::quiet_NaN()).has_value());
    // Beyond -10 rad/s a line keeps one decimal: two counts read alike.
    const double line = logged_value(window_speed(200, true));
    const std::optional<EdgeCount> c = edge_count_of(line);
    ASSERT_TRUE(c.has_value()) << line;
    // The count is still given, but exact is false, so a caller can tell a certain count from one
    // of two neighbours. Either neighbour is a right answer, hence the tolerance of 1 below.
    EXPECT_FALSE(c->exact);
    EXPECT_NEAR(c->edges, 200, 1);
    // Far beyond any count a window holds: no count, and no conversion of
    // the value to one (which does not fit an integer).
    for (const double far : {1e308, -1e308, 1e19, -std::numeric_limits<double>::max()}) {
        EXPECT_FALSE(edge_count_of(far).has_value()) << far;
    }
    // The other side of the bound: window_load edges must still be taken, so the rejection of far
    // values may not begin below it. Only the presence of a count is asked for, not that it is
    // exact.
    const double last = logged_value(window_speed(window_load, false));
    EXPECT_TRUE(edge_count_of(last).has_value()) << last;
}

TEST(EdgeCounts, ASpeedBeyondAFloatIsLoggedAsTheBoardsFpuStoresIt)
{
    // Rounded to the largest float, or past half a step beyond it to infinity.
    const double largest = std::numeric_limits<float>::max();
    // The largest float written out begins 340282..., and five characters of it are kept, which
    // gives 34028. In the negative case the minus sign takes one of the five places, which leaves
    // -3402.
    EXPECT_EQ(logged_value(largest), 34028.0);
    // The step between floats at this size is 2^104, so half a step is 2^103. Adding 2^102 stays
    // below that and rounds back to the largest float, in either direction.
    EXPECT_EQ(logged_value(largest + 0x1p102), 34028.0);
    EXPECT_EQ(logged_value(-largest - 0x1p102), -3402.0);
    EXPECT_EQ(logged_value(1e308), std::numeric_limits<double>::infinity());
    EXPECT_EQ(logged_value(-1e308), -std::numeric_limits<double>::infinity());
}

TEST(Drive, FollowsTheFirmwaresLimitRoundingAndSign)
{
    // One controller output and the pair of match values expected for it. A pulse of n us is
    // stored as n - 1, and the output that is not driven holds 0.
    struct Case {
        double u;
        Drive drive;
    };
    // One unit of u is worth 1000/12 us of pulse: 2.04 gives 170 us, and 0.0306 gives 2.55 us,
    // which rounds to 3 and is stored as 2. At 7.5 the pulse would be 625 us and is cut to 500,
    // the length that u = 6 reaches. A NaN has to end at the shortest pulse, not at the limit.
    const Case cases[] = {
        {2.04, {170 - 1, 0}},                          // 170.0 us
        {-2.04, {0, 170 - 1}},  {0.0306, {3 - 1, 0}},  // 2.55 us: a fraction of .51 or more goes up
        {0.03, {2 - 1, 0}},                            // 2.50 us: below .51 goes down
        {-0.03, {0, 2 - 1}},    {-0.0306, {0, 3 - 1}},
        {0.0, {0, 0}},        // at least 1 us, MR 0
        {-0.0, {0, 0}},       // not below zero: the first output
        {7.5, {500 - 1, 0}},  // limited to the supply
        {-100.0, {0, 500 - 1}}, {std::numeric_limits<double>::quiet_NaN(), {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.u);
        const Drive d = drive_for(c.u);
        EXPECT_EQ(d.mr1, c.drive.mr1);
        EXPECT_EQ(d.mr2, c.drive.mr2);
    }
}

TEST(ControlLaw, StartsFromRestWithTheProportionalAndIntegralParts)
{
    // The derivative gain is 0, so the expected values hold the proportional and integral parts
    // alone and the filter time constant has no bearing on them. The law keeps state: the second
    // call's value builds on the first, so the two steps can't be swapped or checked on separate
    // objects.
    ControlLaw law({0.6573, 29.73, 0.0, 1e-6}, -3.0);
    // e = -3: P = -1.9719, I = (29.73 * 0.0005 / 2) * -3 = -0.0222975.
    EXPECT_NEAR(law.step(0.0), -1.9719 - 0.0222975, 1e-12);
    // The next e = -3 again adds two halves of the integral.
    EXPECT_NEAR(law.step(0.0), -1.9719 - 3 * 0.0222975, 1e-12);
}

const char *const good_header =
    "# speedlab run: speed step response of the board's PID speed loop\n"
    "# source: simulator, image some/dir/speedlab.elf (build id 0123)\n"
    "# date: 2026-01-02T03:04:05+0000\n"
    "# sample time: 0.0005 s\n"
    "# capture length: 3 samples\n"
    "# run length: 3000 ms\n"
    "# reference: -3 rad/s\n"
    "# gains: Kp 0.6573, Ki 29.73, Kd 4.382e-06, derivative filter time constant 6.666666666666667e-07 s\n"
    "time_s,speed_rad_s,reference_rad_s,note\n";

// fit.png's title stands in a band of its own above the speed's frame:
// gnuplot itself says where it put the frame (GPVAL_TERM_YMAX, in the
// terminal's units) and how tall a line of text is.
TEST(FitPlot, LeavesTheTitleRoomAboveTheFrame)
{
    RunLog log;
    log.path = "results/run/run.csv";
    log.sample_time_s = 0.0005;
    FitResult r;
    for (std::size_t k = 0; k < 600; ++k) {
        // A first-order rise to -3 rad/s with a time constant of 22 ms. The 600 samples cover 0.3
        // s, more than 13 time constants, so the plot holds both the step and the settled part.
        const double v = -3.0 * (1.0 - std::exp(-static_cast<double>(k) * 0.0005 / 0.022));
        log.speed.emplace_back(v);
        log.reference.emplace_back(-3.0);
        r.fitted_log.push_back(v);
        r.default_log.push_back(v);
    }
    std::string script = fit_plot_script(log, r, host::PlotSettings{});
    // The GPVAL_ values describe the last plot drawn, so the print has to come after the first
    // plot command and before a later one overwrites them. The search asks for the command at the
    // start of a line, and the insertion point is the start of the line after it, which takes the
    // command to fit on one line.
    const std::size_t first_plot = script.find("\nplot ");
    ASSERT_NE(first_plot, std::string::npos);
    const std::size_t after = script.find('\n', first_plot + 1) + 1;
    script.insert(after, "print sprintf('frame-top %g %g %g', GPVAL_TERM_YMAX * GPVAL_TERM_SCALE, GPVAL_TERM_YSIZE, "
                         "GPVAL_TERM_VCHAR)\n");
    ScratchFolder folder;
    write_file(folder / "fit.gp", script);
    // gnuplot's print writes to standard error unless told otherwise, which is why the figures are
    // looked for in g.err.
    const host::testing::ProgramResult g = host::testing::run_program({"gnuplot", (folder / "fit.gp").string()});
    ASSERT_EQ(g.exit_code, 0) << g.err;
    double top = 0, height = 0, line = 0;
    const std::size_t at = g.err.find("frame-top ");
    ASSERT_NE(at, std::string::npos) << g.err;
    // The 10 skips the text "frame-top " itself, leaving the three numbers.
    std::istringstream(g.err.substr(at + 10)) >> top >> height >> line;
    // If the numbers did not parse, all three would be 0 and the comparison below would hold as 0
    // >= 0, so a text height above 0 is required first.
    ASSERT_GT(line, 0.0) << g.err;
    // A line of title and room above and below it.
    EXPECT_GE(height - top, 2.0 * line) << "the frame's top edge runs through the title";
}

TEST(RunLog, ReadsWhatTheCaptureToolWrites)
{
    ScratchFolder folder;
    // The second row has an empty speed and a quoted note. The note contains a comma and doubled
    // quotes, so a reader that splits at every comma would count too many fields.
    write_file(folder / "run.csv", std::string(good_header) +
                                       "0.0000,0,-3,\n0.0005,,-3,\"speed line 2: not a number; received \"\"x,\"\"\"\n"
                                       "0.0010,-0.05,-3,\n");
    const RunLog log = read_run_log(folder.path().string());
    EXPECT_EQ(log.image().value_or(""), "some/dir/speedlab.elf");
    // This header has no constants line, and without one the constants do not count as taken from
    // the image.
    EXPECT_FALSE(log.constants_from_image);
    EXPECT_EQ(log.sample_time_s, 0.0005);
    EXPECT_EQ(log.capture_length, 3u);
    EXPECT_EQ(log.reference_rad_s, -3.0);
    EXPECT_EQ(log.gains.kp, 0.6573);
    EXPECT_EQ(log.gains.ki, 29.73);
    EXPECT_EQ(log.gains.kd, 4.382e-06);
    EXPECT_EQ(log.gains.derivative_filter_s, 6.666666666666667e-07);
    ASSERT_EQ(log.speed.size(), 3u);
    EXPECT_EQ(log.speed[0], 0.0);
    // A missing speed keeps its place in the log as an empty value, so the index still gives the
    // time: sample 2 remains at 0.0010 s. whole_samples() leaves it out of the count.
    EXPECT_FALSE(log.speed[1].has_value());
    EXPECT_EQ(log.speed[2], -0.05);
    EXPECT_EQ(log.whole_samples(), 2u);
}

TEST(RunLog, NamesTheImageAndWhereTheConstantsCameFrom)
{
    // The image path runs up to the build id in brackets, so a space inside it, as in "x y.elf",
    // belongs to the path. With no image in the source line the result is empty, not an empty
    // string.
    const struct {
        const char *source, *constants;
        std::optional<std::string> image;
        bool from_image;
    } cases[] = {
        {"simulator, image a/b.elf (build id 0123)", "from the image's configuration", "a/b.elf", true},
        {"port /dev/ttyUSB0 at 9600 baud, image x y.elf (build id 0123)", "from the image's configuration", "x y.elf",
         true},
        {"port /dev/ttyUSB0 at 9600 baud", "speedlab-capture's built-in copy; no image named what the board runs",
         std::nullopt, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        std::string header(good_header);
        header.replace(header.find("simulator, image some/dir/speedlab.elf (build id 0123)"),
                       std::string("simulator, image some/dir/speedlab.elf (build id 0123)").size(), c.source);
        // The constants line goes in before the column line, so it is read as part of the header.
        header.insert(header.find("time_s,"), std::string("# constants: ") + c.constants + "\n");
        ScratchFolder folder;
        write_file(folder / "run.csv", header + "0.0000,0,-3,\n0.0005,0,-3,\n0.0010,0,-3,\n");
        const RunLog log = read_run_log(folder.path().string());
        EXPECT_EQ(log.image(), c.image);
        EXPECT_EQ(log.constants_from_image, c.from_image);
    }
}

TEST(RunLog, BadInputIsNamedWithWhere)
{
    const std::string header(good_header);
    struct Case {
        const char *name;
        std::string text;
        const char *said;
    };
    // Several texts consist of a single bad header line, with no column line or rows. They expect
    // the complaint about that line, so a header value must be checked as it is read, before
    // anything is said to be lacking. The length 18446744073709551616 is one more than a 64-bit
    // unsigned integer holds. A finite 1e308 and an inf get different messages.
    const Case cases[] = {
        {"no column line", "# sample time: 0.0005 s\n0.0000,0,-3,\n", "column line"},
        {"three fields", header + "0.0000,0,-3\n", "3 fields"},
        {"speed not a number", header + "0.0000,abc,-3,\n", "not a number"},
        {"time out of step", header + "0.0000,0,-3,\n0.0010,0,-3,\n", "not sample 1"},
        {"too few rows", header + "0.0000,0,-3,\n", "1 rows for a capture length of 3"},
        {"no gains",
         "# sample time: 0.0005 s\n# capture length: 1 samples\n# reference: -3 rad/s\n"
         "time_s,speed_rad_s,reference_rad_s,note\n0.0000,0,-3,\n",
         "lacks the gains"},
        {"bad gains", "# gains: Kp x, Ki 1, Kd 2, derivative filter time constant 3 s\n", "gains do not read"},
        {"NaN gains", "# gains: Kp nan, Ki 1, Kd 2, derivative filter time constant 3 s\n", "gains do not read"},
        {"an infinite filter time", "# gains: Kp 1, Ki 1, Kd 2, derivative filter time constant inf s\n",
         "gains do not read"},
        {"two gains that differ",
         header + "# gains: Kp 0.9, Ki 29.73, Kd 4.382e-06, derivative filter time constant 6.666666666666667e-07 s\n",
         ":10: a second \"gains\" line that differs from line 8's"},
        {"two sample times that differ", header + "# sample time: 0.001 s\n", "a second \"sample time\" line"},
        {"an infinite sample time", "# sample time: inf s\n", "the sample time is not a positive number"},
        {"a NaN reference", "# reference: nan rad/s\n", "the reference is not a number"},
        {"a capture length of 1e308", "# capture length: 1e308 samples\n", "not a whole number of samples"},
        {"a capture length of 2^64", "# capture length: 18446744073709551616 samples\n", "not a whole number"},
        {"a speed of 1e308", header + "0.0000,1e308,-3,\n", "the speed \"1e308\" is no value a board line shows"},
        {"an infinite speed", header + "0.0000,inf,-3,\n", "the speed is not a number: \"inf\""},
        {"a reference of -1e308", header + "0.0000,0,-1e308,\n", "the reference \"-1e308\" is no value"},
        {"a row time of NaN", header + "nan,0,-3,\n", "time \"nan\" is not sample 0's"},
        {"control bytes in a row", header + "0.0000,\x1b[2J\x07,-3,\n", "not a number: \"\\x1b[2J\\x07\""},
        {"a row of a megabyte", header + "0.0000,0,-3,\n" + std::string(1 << 20, '7') + "\n",
         "fields, not 4: \"777777"},
        {"a column line of a megabyte", "# sample time: 0.0005 s\n" + std::string(1 << 20, 'x') + "\n",
         "(1048576 bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        write_file(folder / "run.csv", c.text);
        try {
            read_run_log(folder.path().string());
            // Reached only when the bad file was read without an exception.
            ADD_FAILURE() << "read";
        } catch (const RunLogError &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.said), std::string::npos) << what;
            EXPECT_NE(what.find("run.csv"), std::string::npos) << what;
            // One short line a terminal shows as it is: what it quotes is
            // escaped and cut.
            EXPECT_LT(what.size(), 400u) << what.substr(0, 400);
            for (const char ch : what) {
                // Bytes from 0x80 up fail in either case: they are negative where char is signed
                // and above 0x7f where it is not.
                ASSERT_TRUE(ch >= 0x20 && ch < 0x7f)
                    << "byte " << static_cast<int>(ch) << " in: " << what.substr(0, 400);
            }
        }
    }
    // A folder without a run.csv is reported with the same exception type as a bad one, so callers
    // need a single handler.
    ScratchFolder empty;
    EXPECT_THROW(read_run_log(empty.path().string()), RunLogError);
}

TEST(RunLog, AHeaderLineThatComesAgainTheSameIsTaken)
{
    ScratchFolder folder;
    // The repeated gains line comes after the column line and before the rows, and is still
    // accepted because its values equal the first ones. The case with Kp 0.9 above is refused at
    // the same place.
    write_file(folder / "run.csv", std::string(good_header) +
                                       "# gains: Kp 0.6573, Ki 29.73, Kd 4.382e-06, derivative filter time constant "
                                       "6.666666666666667e-07 s\n0.0000,0,-3,\n0.0005,0,-3,\n0.0010,-0.05,-3,\n");
    EXPECT_EQ(read_run_log(folder.path().string()).gains.kp, 0.6573);
}

TEST(MotorFile, ReadsBackToTheSameMotorExactly)
{
    plant::PlantConfig c = plant::default_plant_config();
    c.motor.off_time = plant::OffTime::brake;
    c.motor.rotor_inertia_kg_m2 = 2.599329919386784e-07;
    // A third has no finite binary or decimal form, so this value comes back equal only if the
    // file is written with enough digits for a double.
    c.motor.viscous_friction_nm_s = 1.0 / 3.0 * 1e-5;
    c.motor.coulomb_friction_nm = 0.0;
    c.motor.gear_ratio = 100.0;
    ScratchFolder folder;
    // The header is given as two entries, and the loader has to pass over both to reach the keys.
    write_file(folder / "motor.toml", motor_file_text(c, {"a header", "of two lines"}));
    const plant::PlantConfig back = plant::load_plant_config((folder / "motor.toml").string());
    const auto keys = motor_keys(c);
    const auto read = motor_keys(back);
    ASSERT_EQ(keys.size(), read.size());
    // The keys are compared in order, and the size check above keeps the index inside both lists.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], read[i]);
    EXPECT_EQ(back.motor.rotor_inertia_kg_m2, c.motor.rotor_inertia_kg_m2);
    EXPECT_EQ(back.motor.off_time, plant::OffTime::brake);
}

TEST(CompareTable, PrintsEveryLabelWholeInColumnsThatLineUp)
{
    // Two runs of the same minute: their default labels differ at the end.
    std::vector<ComparedRun> runs(2);
    runs[0].label = "2026-12-24_15-58-01";
    runs[1].label = "2026-12-24_15-58-40";
    runs[0].metrics.rise_time_s = 0.0125;
    runs[1].metrics.rise_time_s = 0.0150;
    const std::string table = compare_table(runs);
    std::istringstream lines(table);
    std::string heading;
    std::getline(lines, heading);
    EXPECT_NE(heading.find(" 2026-12-24_15-58-01 "), std::string::npos) << table;
    EXPECT_NE(heading.find(" 2026-12-24_15-58-40 "), std::string::npos) << table;
    // The difference column is named second run minus first. The search has no space at its end
    // because this heading may close the line.
    EXPECT_NE(heading.find(" 2026-12-24_15-58-40 - 2026-12-24_15-58-01"), std::string::npos) << table;
    // The heading has been taken from the stream already, so this loop sees the remaining lines,
    // and each must be exactly as wide as the heading.
    for (std::string row; std::getline(lines, row);) EXPECT_EQ(row.size(), heading.size()) << table;
}

// A metric that came out as an infinity or a NaN is undefined, and so is a
// difference that overflows: compare.csv leaves them empty, the tables say
// "undefined".
TEST(CompareTable, LeavesAMetricThatIsNotFiniteUndefined)
{
    std::vector<ComparedRun> runs(2);
    runs[0].label = "a";
    runs[1].label = "b";
    runs[0].metrics.iae_rad = std::numeric_limits<double>::infinity();
    runs[1].metrics.iae_rad = 1.0;
    runs[0].metrics.rise_time_s = std::numeric_limits<double>::quiet_NaN();
    runs[1].metrics.rise_time_s = 0.0125;
    // Both values are finite, but their difference is twice the largest double and overflows to
    // infinity.
    runs[0].metrics.peak_time_s = -std::numeric_limits<double>::max();
    runs[1].metrics.peak_time_s = std::numeric_limits<double>::max();
    const std::string csv = compare_csv(runs);
    // Gives one line of the CSV without its line break, or an empty string when the key is not
    // there. The line break before the key and the comma after it keep a key from matching inside
    // a longer one.
    const auto row = [&csv](const std::string &key) {
        const std::size_t at = csv.find("\n" + key + ",");
        return at == std::string::npos ? std::string() : csv.substr(at + 1, csv.find('\n', at + 1) - at - 1);
    };
    // The fields are key, unit, first run, second run and difference. One undefined value empties
    // its own field and the difference, while the other run's value stays.
    EXPECT_EQ(row("iae_rad"), "iae_rad,rad,,1,") << csv;
    EXPECT_EQ(row("rise_time_s"), "rise_time_s,s,,0.0125,") << csv;
    // Each value is a double; their difference is not.
    EXPECT_EQ(row("peak_time_s"), "peak_time_s,s,-1.7976931348623157e+308,1.7976931348623157e+308,") << csv;
    for (const std::string &table : {compare_markdown(runs), compare_table(runs)}) {
        // The search covers the whole table, so a label or heading that contained "nan" or "inf"
        // would fail here too.
        EXPECT_EQ(table.find("nan"), std::string::npos) << table;
        EXPECT_EQ(table.find("inf"), std::string::npos) << table;
    }
}

TEST(FitPercent, IsTheNormalisedErrorOverTheSamplesThere)
{
    const std::vector<std::optional<double>> y = {0.0, 1.0, std::nullopt, 3.0};
    // The 99.0 stands where y has no sample. It must not enter the error, or the fit would fall
    // below 100 %.
    EXPECT_DOUBLE_EQ(fit_percent(y, {0.0, 1.0, 99.0, 3.0}), 100.0);
    // The mean of y predicts nothing: 0 %.
    EXPECT_NEAR(fit_percent(y, {4.0 / 3, 4.0 / 3, 0.0, 4.0 / 3}), 0.0, 1e-12);
    // Half the spread's norm off: 50 %.
    const double spread = std::sqrt(16.0 / 9 + 1.0 / 9 + 25.0 / 9);
    // Only the first sample is off, by spread / 2, so the error's norm is that same amount. The
    // spread is sqrt(42/9), about 2.16.
    EXPECT_NEAR(fit_percent(y, {spread / 2, 1.0, 0.0, 3.0}), 100.0 * (1.0 - spread / 2 / spread), 1e-12);
}

}  // namespace
}  // namespace speedlab::fit

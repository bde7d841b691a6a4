// Step metrics against responses whose figures are known in closed form, or
// found here by evaluating the response densely, independently of sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "board_support.h"
#include "host/experiment.h"
#include "host/metrics.h"
#include "host/report.h"

namespace {

using speedlab::host::compute_step_metrics;
using speedlab::host::Finding;
using speedlab::host::format_float;
using speedlab::host::metrics_json;
using speedlab::host::RunDiagnosis;
using speedlab::host::StepMetrics;
using Signal = std::vector<std::optional<double>>;
using Response = std::function<double(double)>;

// Logs as the board takes them.
constexpr double ts = speedlab::host::experiment::sample_time_s;
// Tests below use literal positions that fit a log of 600 samples taken 0.5 ms apart: 500 to 549
// as the first half of the last 100, 400 samples plus 200 lost ones. A change of capture length or
// sample time means working those out again.
constexpr std::size_t n = speedlab::host::experiment::capture_length;
const double pi = std::acos(-1.0);

// Sample k is taken at k * ts, so the first one is the start value at t = 0 and the last lies at
// (n - 1) * ts, not n * ts. A smaller count gives the beginning of a log that was cut off.
Signal sample(const Response &y, std::size_t count = n)
{
    Signal s;
    for (std::size_t k = 0; k < count; ++k) s.push_back(y(static_cast<double>(k) * ts));
    return s;
}

Signal constant(double v, std::size_t count = n) { return Signal(count, v); }

// A step response that goes from start to final_value, in either direction. A zeta other than 0
// must lie below 1, since response() divides by sqrt(1 - zeta^2).
struct Shape {
    const char *name;
    double zeta;  // 0 for a first-order response
    double rate;  // tau (s) for first order, natural frequency (rad/s) for second order
    double start;
    double final_value;

    Response response() const
    {
        // The returned function carries its own copy of the shape, so it can outlive this object;
        // a lambda that captured this would dangle once the Shape was gone.
        const Shape s = *this;
        if (s.zeta == 0.0) {
            return [s](double t) { return s.final_value + (s.start - s.final_value) * std::exp(-t / s.rate); };
        }
        // At t = 0 the bracket is 1, which gives start exactly, and the weight of the sine term
        // makes the initial slope zero, as for a second-order system stepped from a steady speed.
        return [s](double t) {
            const double wd = s.rate * std::sqrt(1.0 - s.zeta * s.zeta);
            const double decay = std::exp(-s.zeta * s.rate * t);
            return s.final_value +
                   (s.start - s.final_value) * decay *
                       (std::cos(wd * t) + s.zeta / std::sqrt(1.0 - s.zeta * s.zeta) * std::sin(wd * t));
        };
    }
};

// Figures of the continuous response, found on a 1 us grid, for the step
// from its start to the mean of its last 100 samples.
struct Dense {
    double rise_time;
    // Last grid time at which the response is still more than 2 % of the step away from its steady
    // value; 0 if it never is.
    double settling_time;
    double iae;
};

// Walks the response once and picks up all three figures on the way. The response must actually
// move: a step of size zero would make progress a division by zero and leave t10 and t90 unset.
Dense dense_figures(const Shape &s)
{
    const Response y = s.response();
    double steady = 0.0;
    // The steady value is averaged over the same sample instants the log has, not over the fine
    // grid, so that the 10 %, 90 % and 2 % levels match the step defined on the log.
    for (std::size_t k = n - 100; k < n; ++k) steady += y(static_cast<double>(k) * ts) / 100.0;
    const double size = std::fabs(steady - s.start);
    // The sign makes progress run from 0 to 1 for falling steps too: from 0.2 to -3.0, a speed of
    // -2.68 gives -1 * (-2.68 - 0.2) / 3.2 = 0.9.
    const double direction = steady > s.start ? 1.0 : -1.0;
    const double dt = 1e-6;
    const double end = static_cast<double>(n - 1) * ts;
    std::optional<double> t10, t90;
    double last_outside = 0.0, iae = 0.0;
    // The integral measures the distance to final_value, which the tests pass as the reference,
    // while the settling band below is centred on steady.
    double previous_error = std::fabs(s.final_value - y(0.0));
    // Adding dt some 300,000 times gathers rounding error; the half step of slack keeps the end
    // point from being dropped for it.
    for (double t = 0.0; t <= end + dt / 2; t += dt) {
        const double v = y(t);
        const double progress = direction * (v - s.start) / size;
        // Both times are set once, at the first crossing, so ringing that dips back below a level
        // later does not move them.
        if (!t10 && progress >= 0.1) t10 = t;
        if (t10 && !t90 && progress >= 0.9) t90 = t;
        // Overwritten at every point outside the band, so a response that enters the band and
        // swings out again counts from its last exit.
        if (std::fabs(v - steady) > 0.02 * size) last_outside = t;
        const double error = std::fabs(s.final_value - v);
        // No interval ends at t = 0, so the first point only supplies previous_error for the next
        // one.
        if (t > 0.0) iae += 0.5 * (error + previous_error) * dt;
        previous_error = error;
    }
    return {*t90 - *t10, last_outside, iae};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Shape.
// Failures then show the name instead of the raw bytes.
void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

class KnownResponse : public ::testing::TestWithParam<Shape> {};

TEST_P(KnownResponse, FiguresMatchTheResponse)
{
    const Shape &s = GetParam();
    const StepMetrics m = compute_step_metrics(sample(s.response()), constant(s.final_value));
    const Dense dense = dense_figures(s);
    // The figures are optionals and are dereferenced from here on; the assertion ends the test
    // before an empty one is read.
    ASSERT_TRUE(m.rise_time_s && m.overshoot_percent && m.peak_rad_s && m.peak_time_s && m.settling_time_s &&
                m.steady_state_rad_s && m.steady_state_error_rad_s && m.iae_rad);

    // The last 100 samples are within 1e-4 of the final value for every shape here.
    EXPECT_NEAR(*m.steady_state_rad_s, s.final_value, 1e-4);
    EXPECT_NEAR(*m.steady_state_error_rad_s, 0.0, 1e-4);
    EXPECT_NEAR(*m.iae_rad, dense.iae, 2e-3 * dense.iae);
    // The tolerance is a tenth of the sample interval, so a settling time rounded to a whole
    // sample would generally miss it; the crossing has to be placed between samples.
    EXPECT_NEAR(*m.settling_time_s, dense.settling_time, 5e-5);
    EXPECT_GT(*m.rise_time_s, 0.0);
    if (s.zeta == 0.0) {
        // The closed forms hold for the step to the final value; the log
        // ends a little short of it.
        EXPECT_NEAR(*m.rise_time_s, dense.rise_time, 2e-5);
        // The remainder exp(-t / tau) falls from 0.9 to 0.1 in ln(0.9 / 0.1) * tau, which is 43.94
        // ms for a tau of 0.02 s.
        EXPECT_NEAR(*m.rise_time_s, std::log(9.0) * s.rate, 1e-4);  // 2.197 tau
        // The remainder reaches 2 % when exp(-t / tau) = 1/50: 3.912 tau, or 78.2 ms for a tau of
        // 0.02 s.
        EXPECT_NEAR(*m.settling_time_s, std::log(50.0) * s.rate, 1e-4);
        EXPECT_NEAR(*m.overshoot_percent, 0.0, 0.01);  // what is left of the approach to the end
        EXPECT_NEAR(*m.peak_rad_s, s.final_value, 1e-4);
        // The area under size * exp(-t / tau) is size * tau: 3.0 * 0.02 = 0.06 rad for
        // first_order_up.
        EXPECT_NEAR(*m.iae_rad, std::fabs(s.final_value - s.start) * s.rate, 1e-4);
    } else {
        const double root = std::sqrt(1.0 - s.zeta * s.zeta);
        // A fraction of the step that depends on zeta alone: 0.163 for a zeta of 0.5, so a step
        // from 0.2 to -3.0 peaks near -3.0 - 3.2 * 0.163 = -3.52.
        const double overshoot = std::exp(-s.zeta * pi / root);
        EXPECT_NEAR(*m.rise_time_s, dense.rise_time, 5e-5);
        EXPECT_NEAR(*m.overshoot_percent, 100.0 * overshoot, 0.1);
        // The sample nearest the true peak can be 0.25 ms away from it, hence the wider tolerance.
        EXPECT_NEAR(*m.peak_time_s, pi / (s.rate * root), 0.3e-3);
        EXPECT_NEAR(*m.peak_rad_s, s.final_value + (s.final_value - s.start) * overshoot, 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, KnownResponse,
                         ::testing::Values(Shape{"first_order_up", 0.0, 0.02, 0.0, 3.0},
                                           Shape{"first_order_down_from_moving", 0.0, 0.02, 0.2, -3.0},
                                           Shape{"first_order_slower_down", 0.0, 0.025, 1.0, -3.0},
                                           Shape{"second_order_up", 0.5, 200.0, 0.0, 3.0},
                                           Shape{"second_order_down_from_moving", 0.5, 200.0, 0.2, -3.0},
                                           Shape{"lightly_damped_down", 0.2, 300.0, -0.5, -3.0},
                                           Shape{"well_damped_down", 0.7, 200.0, 0.2, -3.0}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(StepMetrics, ANegativeStepMeasuresLikeItsMirrorImage)
{
    const Shape down{"down", 0.5, 200.0, 0.2, -3.0};
    const Shape up{"up", 0.5, 200.0, -0.2, 3.0};
    const StepMetrics d = compute_step_metrics(sample(down.response()), constant(-3.0));
    const StepMetrics u = compute_step_metrics(sample(up.response()), constant(3.0));
    EXPECT_NEAR(*d.rise_time_s, *u.rise_time_s, 1e-12);
    EXPECT_NEAR(*d.overshoot_percent, *u.overshoot_percent, 1e-9);
    EXPECT_NEAR(*d.settling_time_s, *u.settling_time_s, 1e-12);
    EXPECT_NEAR(*d.peak_rad_s, -*u.peak_rad_s, 1e-12);
    // Two overshoots of zero would also agree with each other; about 16.3 % is expected here.
    EXPECT_GT(*d.overshoot_percent, 10.0);
}

TEST(StepMetrics, HoldUpThroughTheLineFormatAndMissingSamples)
{
    const Shape s{"second_order_down_from_moving", 0.5, 200.0, 0.2, -3.0};
    Signal logged;
    for (std::size_t k = 0; k < n; ++k) {
        // Drops samples 3, 10, 17 and so on. Each gap is one sample wide, and both the first and
        // the last sample (599 % 7 is 4) stay in the log.
        if (k % 7 == 3) {
            logged.push_back(std::nullopt);  // a malformed line
            continue;
        }
        // The value is narrowed to a float before it is printed, so the log carries the rounding
        // of a float as well as that of the text.
        const std::string line = speedlab::host::testing::board_line(
            static_cast<double>(static_cast<float>(s.response()(static_cast<double>(k) * ts))));
        logged.push_back(std::strtod(line.c_str(), nullptr));
    }
    const StepMetrics m = compute_step_metrics(logged, constant(-3.0));
    const Dense dense = dense_figures(s);
    ASSERT_TRUE(m.rise_time_s && m.overshoot_percent && m.settling_time_s);
    EXPECT_NEAR(*m.rise_time_s, dense.rise_time, 1e-4);
    EXPECT_NEAR(*m.overshoot_percent, 100.0 * std::exp(-0.5 * pi / std::sqrt(0.75)), 0.3);
    EXPECT_NEAR(*m.settling_time_s, dense.settling_time, 0.5e-3);
    EXPECT_NEAR(*m.steady_state_rad_s, -3.0, 2e-3);
}

TEST(StepMetrics, SteadyStateIsTheMeanOfTheLast100Samples)
{
    Signal speed = sample([](double t) { return t < 0.1 ? 0.0 : -2.0; });
    for (std::size_t k = 500; k < 550; ++k) speed[k] = -2.5;  // last 100: half -2.5, half -2.0
    const StepMetrics m = compute_step_metrics(speed, constant(-3.0));
    EXPECT_NEAR(*m.steady_state_rad_s, -2.25, 1e-12);
    EXPECT_NEAR(*m.steady_state_error_rad_s, -0.75, 1e-12);  // reference minus speed
}

TEST(StepMetrics, AResponseThatNeverSettlesHasNoSettlingTime)
{
    const Shape s{"first_order_down", 0.0, 0.02, 0.0, -3.0};
    // The ripple of 0.15 exceeds the band of 0.06 (2 % of 3.0) right into its last cycle, though
    // the very last sample happens to lie inside. At 60 Hz the last 100 samples span three whole
    // periods, so the ripple averages out of the steady state.
    const Response ringing = [&](double t) { return s.response()(t) + 0.15 * std::sin(2 * pi * 60.0 * t); };
    const StepMetrics m = compute_step_metrics(sample(ringing), constant(-3.0));
    EXPECT_FALSE(m.settling_time_s.has_value());
    EXPECT_TRUE(m.rise_time_s.has_value());
    EXPECT_TRUE(m.steady_state_rad_s.has_value());
}

TEST(StepMetrics, NoStepLeavesTheStepFiguresUndefined)
{
    const StepMetrics m = compute_step_metrics(constant(0.5), constant(-3.0));
    // The operators test whether each optional holds a value, not what it holds: a figure of 0
    // would fail this check too.
    EXPECT_FALSE(m.rise_time_s || m.overshoot_percent || m.peak_rad_s || m.peak_time_s || m.settling_time_s);
    EXPECT_NEAR(*m.steady_state_rad_s, 0.5, 1e-12);
    EXPECT_NEAR(*m.steady_state_error_rad_s, -3.5, 1e-12);
    EXPECT_NEAR(*m.iae_rad, 3.5 * static_cast<double>(n - 1) * ts, 1e-9);
}

TEST(StepMetrics, MissingDataLeavesWhatDependsOnItUndefined)
{
    const Shape s{"first_order_down", 0.0, 0.02, 0.0, -3.0};
    // Signal(n) is n empty optionals, a reference column without a single readable value. The rise
    // time survives because the step is measured from the speed alone.
    const StepMetrics no_reference = compute_step_metrics(sample(s.response()), Signal(n));
    EXPECT_FALSE(no_reference.iae_rad || no_reference.steady_state_error_rad_s);
    EXPECT_TRUE(no_reference.rise_time_s && no_reference.steady_state_rad_s);

    Signal short_log = sample(s.response(), 400);
    short_log.resize(n);  // the last 200 lines never came
    const StepMetrics cut = compute_step_metrics(short_log, constant(-3.0));
    // All of the last 100 samples are missing, so there is no steady state, and the step figures
    // have no end level to refer to.
    EXPECT_FALSE(cut.steady_state_rad_s || cut.rise_time_s || cut.settling_time_s || cut.overshoot_percent);
    EXPECT_FALSE(cut.iae_rad.has_value());  // it would leave the last 100 ms out

    const StepMetrics nothing = compute_step_metrics(Signal(n), Signal(n));
    EXPECT_FALSE(nothing.steady_state_rad_s || nothing.iae_rad || nothing.rise_time_s);
}

TEST(StepMetrics, IaeCountsBothSidesOfTheReference)
{
    // Crosses the reference mid-interval: a plain trapezoid would cancel.
    Signal speed(n, -3.0), reference(n, -3.0);
    // Reference minus speed is -1 at sample 10 and +1 at sample 11, and 0 everywhere else.
    speed[10] = -2.0;
    speed[11] = -4.0;
    const StepMetrics m = compute_step_metrics(speed, reference);
    // Triangles of height 1 over 0.5 ms on each side of sample 10, then two
    // halves of the crossing interval (height 1, width 0.25 ms), and one more
    // after sample 11.
    EXPECT_NEAR(*m.iae_rad, 0.5 * ts + 0.25 * ts + 0.25 * ts + 0.5 * ts, 1e-15);
}

struct Gaps {
    const char *what;
    std::vector<std::size_t> speed_missing;
    std::vector<std::size_t> reference_missing;
    // Whether the integral must exist: gaps inside the log can be bridged, while a missing first
    // or last sample of either signal leaves part of the time uncovered.
    bool defined;
};

void PrintTo(const Gaps &g, std::ostream *os) { *os << g.what; }

class StepMetricsIae : public ::testing::TestWithParam<Gaps> {};

TEST_P(StepMetricsIae, SpansTheWholeLogOrIsUndefined)
{
    // A constant error of 3.5 rad/s: bridging a gap inside the log costs
    // nothing, so the whole log's integral is known.
    Signal speed = constant(0.5), reference = constant(-3.0);
    for (const std::size_t k : GetParam().speed_missing) speed[k] = std::nullopt;
    for (const std::size_t k : GetParam().reference_missing) reference[k] = std::nullopt;
    const StepMetrics m = compute_step_metrics(speed, reference);
    // Also guards the dereference below, since a mismatch ends the test here.
    ASSERT_EQ(m.iae_rad.has_value(), GetParam().defined);
    if (GetParam().defined) {
        EXPECT_NEAR(*m.iae_rad, 3.5 * static_cast<double>(n - 1) * ts, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, StepMetricsIae,
                         ::testing::Values(Gaps{"gaps_inside", {1, 300, 301}, {2, 450}, true},
                                           Gaps{"first_speed_sample_missing", {0}, {}, false},
                                           Gaps{"last_speed_sample_missing", {n - 1}, {}, false},
                                           Gaps{"first_reference_sample_missing", {}, {0}, false},
                                           Gaps{"last_reference_sample_missing", {}, {n - 1}, false}),
                         [](const auto &test) { return std::string(test.param.what); });

// Judged and without findings, which the JSON reports as a step response. A default RunDiagnosis
// is not judged and gives null instead.
RunDiagnosis sound_run()
{
    RunDiagnosis d;
    d.judged = true;
    return d;
}

TEST(MetricsJson, WritesEveryKeyWithNullForUndefined)
{
    StepMetrics m;
    m.rise_time_s = 0.04394;
    m.steady_state_rad_s = -2.9987;
    const std::string json = metrics_json(m, sound_run());
    for (const char *key :
         {"overshoot_percent", "peak_rad_s", "peak_time_s", "settling_time_s", "steady_state_error_rad_s", "iae_rad"}) {
        EXPECT_TRUE(std::regex_search(json, std::regex(std::string("\"") + key + "\": null[,\\n]"))) << key;
    }
    std::smatch match;
    ASSERT_TRUE(std::regex_search(json, match, std::regex("\"rise_time_s\": ([-0-9.e]+),")));
    // Exact equality on purpose: the text must read back as the very double that went in.
    EXPECT_EQ(std::strtod(match[1].str().c_str(), nullptr), 0.04394);
    ASSERT_TRUE(std::regex_search(json, match, std::regex("\"steady_state_rad_s\": ([-0-9.e]+),")));
    EXPECT_EQ(std::strtod(match[1].str().c_str(), nullptr), -2.9987);
    EXPECT_NE(json.find("  \"step_response\": true,\n"), std::string::npos) << json;
    EXPECT_NE(json.find("  \"diagnosis\": []\n"), std::string::npos) << json;
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.substr(json.size() - 2), "}\n");
}

TEST(MetricsJson, OfARunThatIsNoStepResponseGivesItsFindingsAndNoFigures)
{
    StepMetrics m = compute_step_metrics(constant(8.9), constant(-3.0));
    // Set by hand so that a figure is present and its null in the output can only come from the
    // findings.
    m.rise_time_s = 0.05;
    RunDiagnosis d = sound_run();
    // The quotes and the backslash here, and the tab in the next finding, each need escaping in a
    // JSON string; the last two parts of a finding come out joined by a full stop and a space.
    d.findings.push_back({"turned_against_reference", "the shaft turned \"against\"", "swap A\\B."});
    d.findings.push_back({"drive_saturated", "the drive stayed at its limit", "Check\tit."});
    const std::string json = metrics_json(m, d);
    EXPECT_NE(json.find("  \"step_response\": false,\n"), std::string::npos) << json;
    for (const char *key : {"rise_time_s", "steady_state_rad_s", "steady_state_error_rad_s", "iae_rad"}) {
        EXPECT_NE(json.find(std::string("\"") + key + "\": null,"), std::string::npos) << key << "\n" << json;
    }
    EXPECT_NE(json.find("  \"diagnosis\": [\n"
                        "    {\"finding\": \"turned_against_reference\", \"message\": \"the shaft turned "
                        "\\\"against\\\". swap A\\\\B.\"},\n"
                        "    {\"finding\": \"drive_saturated\", \"message\": \"the drive stayed at its limit. "
                        "Check\\u0009it.\"}\n"
                        "  ]\n}\n"),
              std::string::npos)
        << json;

    // Too little arrived to tell: the figures that there are, and no verdict.
    const std::string unjudged = metrics_json(m, RunDiagnosis{});
    // The verdict is null rather than false, and the rise time that the findings suppressed above
    // is written this time.
    EXPECT_NE(unjudged.find("  \"step_response\": null,\n"), std::string::npos) << unjudged;
    EXPECT_NE(unjudged.find("\"rise_time_s\": 0.05,"), std::string::npos) << unjudged;
    EXPECT_NE(unjudged.find("  \"diagnosis\": null\n"), std::string::npos) << unjudged;
}

// A figure of speeds the board logged as floats is written with the digits a
// float holds: the mean of the last 100 samples of the simulated board's
// run, 26 lines -2.95 and 74 lines -3.01 (54 and 55 edges), is -2.9944,
// whatever the double arithmetic's last bits.
TEST(MetricsJson, WritesFiguresOfFloatsWithAFloatsDigits)
{
    Signal speed = constant(-3.01);
    // Covers samples 500 to 525, 26 in all: (26 * -2.95 + 74 * -3.01) / 100 = -2.9944.
    for (std::size_t k = n - 100; k < n - 74; ++k) speed[k] = -2.95;
    const StepMetrics m = compute_step_metrics(speed, constant(-3.0));
    ASSERT_TRUE(m.steady_state_rad_s.has_value());
    EXPECT_NE(metrics_json(m, sound_run()).find("\"steady_state_rad_s\": -2.9944,"), std::string::npos)
        << metrics_json(m, sound_run());

    struct Case {
        double value;
        const char *text;
    };
    // The first three carry noise in the last bits of a double that a float's digits drop. 1e-300
    // would become 0 as a float, so like 1e39 it keeps the text of the double.
    const Case cases[] = {
        {-2.9943999999999997, "-2.9944"},
        {0.14400000000000002, "0.144"},
        {-0.005600000000000271, "-0.0056"},
        {0.0, "0"},
        {4.194496393267455, "4.1944966"},
        {1e39, "1e+39"},  // beyond a float: the double's text
        {1e-300, "1e-300"},
    };
    for (const Case &c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.value;
}

}  // namespace

// The control law and its numeric helpers, compiled natively with the
// firmware's floating-point rules (-ffp-contract=off, IEEE double).
//
// Each action keeps its history in function-local statics for the life of the
// program, as on the board: every test of the law runs in a child process of
// its own (with_history_at_reset), where the histories start at zero.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "control.h"
#include "extra_math.h"
#include "host/experiment.h"

namespace {

namespace experiment = speedlab::host::experiment;
constexpr double kKi = experiment::ki;
constexpr double kKd = experiment::kd;
constexpr double kTf = experiment::derivative_filter_s;
constexpr double kTs = experiment::sample_time_s;

// In the child, whose standard output the parent does not show: its
// failures to standard error, which the parent's report quotes, and its exit
// status.
[[noreturn]] void exit_with_failures()
{
    const ::testing::TestResult &result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result.total_part_count(); ++i) {
        const ::testing::TestPartResult &part = result.GetTestPartResult(i);
        if (part.failed()) std::fprintf(stderr, "line %d: %s\n", part.line_number(), part.message());
    }
    std::_Exit(result.Failed() ? 1 : 0);
}

// Runs `body` in a forked child, which starts from this process's state: the
// law is called in no test's own process, so its histories there are as at
// reset whatever ran before. The child's failures make it exit non-zero,
// which fails the test with them quoted.
template <typename Body>
void with_history_at_reset(Body body)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            body();
            exit_with_failures();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ControlLawFirstCall, IntegralIsHalfTrapezoidOfTheFirstError)
{
    with_history_at_reset([] {
        const double e = -3.0;
        EXPECT_EQ(accion_integral(kKi, e), ((kKi * kTs) * 0.5) * e);
    });
}

TEST(ControlLawFirstCall, DerivativeIsGainTimesTwoOverTTimesInput)
{
    with_history_at_reset([] {
        const double x = -2.75;
        EXPECT_EQ(accion_derivada(kKd, x), (kKd * (2.0 / kTs)) * x);
    });
}

TEST(ControlLawFirstCall, FilterIsBTimesInput)
{
    with_history_at_reset([] {
        const double x = -3.0;
        const double b = kTs / ((kTf * 2.0) + kTs);
        EXPECT_EQ(filtro_accion_derivada(kTf, x), b * x);
    });
}

TEST(ControlLawHistory, IntegralAccumulatesTrapezoids)
{
    with_history_at_reset([] {
        const double errors[] = {1.0, 2.0, -0.5, 4.0};
        const double k = (kKi * kTs) * 0.5;
        double previous_e = 0.0;
        double expected = 0.0;
        for (double e : errors) {
            expected = (k * (e + previous_e)) + expected;
            previous_e = e;
            EXPECT_EQ(accion_integral(kKi, e), expected);
        }
    });
}

TEST(ControlLawHistory, DerivativeAlternatesAfterAStep)
{
    with_history_at_reset([] {
        // A step to 1.0, then constant: each output is minus the previous one.
        const double first = accion_derivada(kKd, 1.0);
        EXPECT_EQ(first, kKd * (2.0 / kTs));
        double previous = first;
        for (int n = 0; n < 20; ++n) {
            const double out = accion_derivada(kKd, 1.0);
            EXPECT_EQ(out, -previous) << "sample " << n + 1;
            previous = out;
        }
    });
}

TEST(ControlLawHistory, FilterImpulseResponseIsBThenAGeometricTailOfPoleMinusA)
{
    with_history_at_reset([] {
        // The bilinear transform of 1 / (Tf s + 1): y[n] = b (x[n] + x[n-1]) - a y[n-1].
        // An impulse gives b, then b (1 - a), then each sample -a times the one
        // before; the coefficients sum to a unit gain at DC (2 b = 1 + a).
        const double a = (kTs - (kTf * 2.0)) / ((kTf * 2.0) + kTs);
        const double b = kTs / ((kTf * 2.0) + kTs);
        EXPECT_EQ(filtro_accion_derivada(kTf, 1.0), b);
        double previous = filtro_accion_derivada(kTf, 0.0);
        EXPECT_NEAR(previous, b * (1.0 - a), 1e-15);
        for (int n = 2; n < 10; ++n) {
            const double out = filtro_accion_derivada(kTf, 0.0);
            EXPECT_NEAR(out, -a * previous, 1e-15) << "sample " << n;
            previous = out;
        }
        EXPECT_NEAR(2.0 * b, 1.0 + a, 1e-15);
    });
}

TEST(ControlLawHistory, FilterPassesAConstantAndDampsTheStepsAlternation)
{
    with_history_at_reset([] {
        // For a step to 1.0 the output is 1 + c (-a)^n: the alternating part
        // shrinks by the factor a each sample, about half a percent.
        const double den = (kTf * 2.0) + kTs;
        const double a = (kTs - (kTf * 2.0)) / den;
        const double first_deviation = filtro_accion_derivada(kTf, 1.0) - 1.0;
        double previous_deviation = first_deviation;
        for (int n = 1; n <= 400; ++n) {
            const double deviation = filtro_accion_derivada(kTf, 1.0) - 1.0;
            EXPECT_LT(deviation * previous_deviation, 0.0) << "sample " << n << " does not alternate";
            EXPECT_NEAR(std::fabs(deviation), a * std::fabs(previous_deviation), 1e-12) << "sample " << n;
            previous_deviation = deviation;
        }
        // After 400 samples a^400 is about 0.12: still alternating, clearly decaying.
        const double left = std::fabs(previous_deviation / first_deviation);
        EXPECT_LT(left, 0.15);
        EXPECT_GT(left, 0.09);
        // Long after, the steady state is the input.
        double out = 0.0;
        for (int n = 0; n < 20000; ++n) out = filtro_accion_derivada(kTf, 1.0);
        EXPECT_NEAR(out, 1.0, 1e-12);
    });
}

struct RoundingCase {
    double value;
    unsigned precision;
    double expected;
};

class Rounding : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(Rounding, UsesThe051Threshold)
{
    const RoundingCase c = GetParam();
    EXPECT_EQ(redondear(c.value, c.precision), c.expected) << "redondear(" << c.value << ", " << c.precision << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rounding,
    ::testing::Values(RoundingCase{2.5, 1, 2.0}, RoundingCase{2.52, 1, 3.0}, RoundingCase{-2.5, 1, -2.0},
                      RoundingCase{-2.52, 1, -3.0}, RoundingCase{0.5, 1, 0.0}, RoundingCase{3.7, 1, 4.0},
                      RoundingCase{2.5, 10, 2.5},
                      // 2.51 is stored slightly below 2.51, so its fraction is below the threshold.
                      RoundingCase{2.51, 1, 2.0}, RoundingCase{0.51, 1, 1.0}, RoundingCase{-0.51, 1, -1.0},
                      RoundingCase{0.0, 1, 0.0}, RoundingCase{83.33333333333333, 1, 83.0},
                      RoundingCase{-100.0, 1, -100.0}, RoundingCase{1.2345, 100, 1.23}));

TEST(Rounding, KeepsTheSignOfZero)
{
    EXPECT_TRUE(std::signbit(redondear(-0.0, 1)));
    EXPECT_TRUE(std::signbit(redondear(-0.3, 1)));  // ceil(-0.3) is -0.0
    EXPECT_FALSE(std::signbit(redondear(0.3, 1)));
}

TEST(Rounding, PrecisionZeroGivesNaN) { EXPECT_TRUE(std::isnan(redondear(1.0, 0))); }

TEST(WholeNumber, Table)
{
    struct Case {
        double x;
        int expected;
    };
    const Case cases[] = {{600.0, 1}, {2.5, 0},  {-3.0, 1},    {600.5, 0}, {0.0, 1},
                          {-0.0, 1},  {1e-9, 0}, {32767.0, 1}, {-0.25, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(comprobar_numero_entero(c.x), c.expected) << "x = " << c.x;
    }
}

}  // namespace

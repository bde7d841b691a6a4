// The control law and its numeric helpers, compiled natively with the
// firmware's floating-point rules (-ffp-contract=off, IEEE double).
//
// Each action keeps its history in function-local statics for the life of the
// program, as on the board: see REQUIRE_FRESH_HISTORY.
#include <gtest/gtest.h>

#include <cmath>

#include "control.h"
#include "extra_math.h"

namespace {

constexpr double kKp = 0.6573;
constexpr double kKi = 29.73;
constexpr double kKd = 4.382e-06;
constexpr double kTf = 6.666666666666667e-07;

// The actions' history lives for the whole process, as on the board. ctest
// runs every test in a process of its own; a test that finds the history
// already used by another test in the same process skips instead of failing.
bool history_already_used()
{
    static bool used = false;
    const bool was = used;
    used = true;
    return was;
}

#define REQUIRE_FRESH_HISTORY()                                                       \
    if (history_already_used()) {                                                     \
        GTEST_SKIP() << "the control law's history is not at reset here; run one test " \
                        "per process (ctest does, or use --gtest_filter)";            \
    }

TEST(ControlLawFirstCall, IntegralIsHalfTrapezoidOfTheFirstError)
{
    REQUIRE_FRESH_HISTORY();
    const double e = -3.0;
    EXPECT_EQ(accion_integral(kKi, e), ((kKi * 0.0005) * 0.5) * e);
}

TEST(ControlLawFirstCall, DerivativeIsGainTimesTwoOverTTimesInput)
{
    REQUIRE_FRESH_HISTORY();
    const double x = -2.75;
    EXPECT_EQ(accion_derivada(kKd, x), (kKd * 4000.0) * x);
}

TEST(ControlLawFirstCall, FilterIsBTimesInput)
{
    REQUIRE_FRESH_HISTORY();
    const double x = -3.0;
    const double b = 0.0005 / ((kTf * 2.0) + 0.0005);
    EXPECT_EQ(filtro_accion_derivada(kTf, x), b * x);
}

TEST(ControlLawHistory, IntegralAccumulatesTrapezoids)
{
    REQUIRE_FRESH_HISTORY();
    const double errors[] = {1.0, 2.0, -0.5, 4.0};
    const double k = (kKi * 0.0005) * 0.5;
    double previous_e = 0.0;
    double expected = 0.0;
    for (double e : errors) {
        expected = (k * (e + previous_e)) + expected;
        previous_e = e;
        EXPECT_EQ(accion_integral(kKi, e), expected);
    }
}

TEST(ControlLawHistory, DerivativeAlternatesAfterAStep)
{
    REQUIRE_FRESH_HISTORY();
    // A step to 1.0, then constant: each output is minus the previous one.
    const double first = accion_derivada(kKd, 1.0);
    EXPECT_EQ(first, kKd * 4000.0);
    double previous = first;
    for (int n = 0; n < 20; ++n) {
        const double out = accion_derivada(kKd, 1.0);
        EXPECT_EQ(out, -previous) << "sample " << n + 1;
        previous = out;
    }
}

TEST(ControlLawHistory, FilterCoefficientsOfTheSystemsTimeConstant)
{
    const double den = (kTf * 2.0) + 0.0005;
    const double a = (0.0005 - (kTf * 2.0)) / den;
    const double b = 0.0005 / ((kTf * 2.0) + 0.0005);
    EXPECT_LT(a, 1.0);
    EXPECT_LT(b, 1.0);
    EXPECT_GT(b, a);
    EXPECT_NEAR(2.0 * b, 1.0 + a, 1e-15);
    // The compiled-in constant is (Kd / Kp) / 10, bit for bit.
    EXPECT_EQ(kTf, (kKd / kKp) / 10.0);
}

TEST(ControlLawHistory, FilterPassesAConstantAndDampsTheStepsAlternation)
{
    REQUIRE_FRESH_HISTORY();
    // For a step to 1.0 the output is 1 + c (-a)^n: the alternating part
    // shrinks by the factor a each sample, about half a percent.
    const double den = (kTf * 2.0) + 0.0005;
    const double a = (0.0005 - (kTf * 2.0)) / den;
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
    EXPECT_EQ(redondear(c.value, c.precision), c.expected)
        << "redondear(" << c.value << ", " << c.precision << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rounding,
    ::testing::Values(
        RoundingCase{2.5, 1, 2.0}, RoundingCase{2.52, 1, 3.0}, RoundingCase{-2.5, 1, -2.0},
        RoundingCase{-2.52, 1, -3.0}, RoundingCase{0.5, 1, 0.0}, RoundingCase{3.7, 1, 4.0},
        RoundingCase{2.5, 10, 2.5},
        // 2.51 is stored slightly below 2.51, so its fraction is below the threshold.
        RoundingCase{2.51, 1, 2.0}, RoundingCase{0.51, 1, 1.0}, RoundingCase{-0.51, 1, -1.0},
        RoundingCase{0.0, 1, 0.0}, RoundingCase{83.33333333333333, 1, 83.0},
        RoundingCase{-100.0, 1, -100.0}, RoundingCase{1.2345, 100, 1.23}));

TEST(Rounding, KeepsTheSignOfZero)
{
    EXPECT_TRUE(std::signbit(redondear(-0.0, 1)));
    EXPECT_TRUE(std::signbit(redondear(-0.3, 1)));   // ceil(-0.3) is -0.0
    EXPECT_FALSE(std::signbit(redondear(0.3, 1)));
}

TEST(Rounding, PrecisionZeroGivesNaN)
{
    EXPECT_TRUE(std::isnan(redondear(1.0, 0)));
}

TEST(WholeNumber, Table)
{
    struct Case { double x; int expected; };
    const Case cases[] = {{600.0, 1}, {2.5, 0}, {-3.0, 1}, {600.5, 0}, {0.0, 1}, {-0.0, 1},
                          {1e-9, 0}, {32767.0, 1}, {-0.25, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(comprobar_numero_entero(c.x), c.expected) << "x = " << c.x;
    }
}

}  // namespace

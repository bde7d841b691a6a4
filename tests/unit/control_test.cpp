// The control law's arithmetic (arith/pid.h) and the drive's rounding
// (extra_math.cpp over arith/rounding.h), compiled natively with the
// firmware's floating-point rules (-ffp-contract=off, IEEE double). Each
// test holds its own histories, from reset. The expected values are worked
// out here from the filters' definitions, not taken from the code under
// test: these tests are its independent oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "arith/pid.h"
#include "extra_math.h"
#include "host/experiment.h"

namespace {

namespace experiment = speedlab::host::experiment;
constexpr double kKi = experiment::ki;
constexpr double kKd = experiment::kd;
constexpr double kTf = experiment::derivative_filter_s;
constexpr double kTs = experiment::sample_time_s;

// One action with its history from reset, called as the board calls it.
struct Integral {
    double buffer_e = 0.0, buffer_u = 0.0;
    double operator()(double ganancia, double error)
    {
        return calcular_accion_integral(ganancia, error, buffer_e, buffer_u);
    }
};
struct Derivative {
    double buffer_e = 0.0, buffer_u = 0.0;
    double operator()(double ganancia, double x) { return calcular_accion_derivada(ganancia, x, buffer_e, buffer_u); }
};
struct Filter {
    double buffer_e = 0.0, buffer_e_fd = 0.0;
    double operator()(double tf, double x) { return calcular_filtro_accion_derivada(tf, x, buffer_e, buffer_e_fd); }
};

TEST(ControlLawFirstCall, IntegralIsHalfTrapezoidOfTheFirstError)
{
    const double e = -3.0;
    EXPECT_EQ(Integral{}(kKi, e), ((kKi * kTs) * 0.5) * e);
}

TEST(ControlLawFirstCall, DerivativeIsGainTimesTwoOverTTimesInput)
{
    const double x = -2.75;
    EXPECT_EQ(Derivative{}(kKd, x), (kKd * (2.0 / kTs)) * x);
}

TEST(ControlLawFirstCall, FilterIsBTimesInput)
{
    const double x = -3.0;
    const double b = kTs / ((kTf * 2.0) + kTs);
    EXPECT_EQ(Filter{}(kTf, x), b * x);
}

TEST(ControlLawHistory, IntegralAccumulatesTrapezoids)
{
    Integral integral;
    const double errors[] = {1.0, 2.0, -0.5, 4.0};
    const double k = (kKi * kTs) * 0.5;
    double previous_e = 0.0;
    double expected = 0.0;
    for (double e : errors) {
        expected = (k * (e + previous_e)) + expected;
        previous_e = e;
        EXPECT_EQ(integral(kKi, e), expected);
    }
}

TEST(ControlLawHistory, DerivativeAlternatesAfterAStep)
{
    // A step to 1.0, then constant: each output is minus the previous one.
    Derivative derivative;
    const double first = derivative(kKd, 1.0);
    EXPECT_EQ(first, kKd * (2.0 / kTs));
    double previous = first;
    for (int n = 0; n < 20; ++n) {
        const double out = derivative(kKd, 1.0);
        EXPECT_EQ(out, -previous) << "sample " << n + 1;
        previous = out;
    }
}

TEST(ControlLawHistory, FilterImpulseResponseIsBThenAGeometricTailOfPoleMinusA)
{
    // The bilinear transform of 1 / (Tf s + 1): y[n] = b (x[n] + x[n-1]) - a y[n-1].
    // An impulse gives b, then b (1 - a), then each sample -a times the one
    // before; the coefficients sum to a unit gain at DC (2 b = 1 + a).
    const double a = (kTs - (kTf * 2.0)) / ((kTf * 2.0) + kTs);
    const double b = kTs / ((kTf * 2.0) + kTs);
    Filter filter;
    EXPECT_EQ(filter(kTf, 1.0), b);
    double previous = filter(kTf, 0.0);
    EXPECT_NEAR(previous, b * (1.0 - a), 1e-15);
    for (int n = 2; n < 10; ++n) {
        const double out = filter(kTf, 0.0);
        EXPECT_NEAR(out, -a * previous, 1e-15) << "sample " << n;
        previous = out;
    }
    EXPECT_NEAR(2.0 * b, 1.0 + a, 1e-15);
}

TEST(ControlLawHistory, FilterPassesAConstantAndDampsTheStepsAlternation)
{
    // For a step to 1.0 the output is 1 + c (-a)^n: the alternating part
    // shrinks by the factor a each sample, about half a percent.
    const double den = (kTf * 2.0) + kTs;
    const double a = (kTs - (kTf * 2.0)) / den;
    Filter filter;
    const double first_deviation = filter(kTf, 1.0) - 1.0;
    double previous_deviation = first_deviation;
    for (int n = 1; n <= 400; ++n) {
        const double deviation = filter(kTf, 1.0) - 1.0;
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
    for (int n = 0; n < 20000; ++n) out = filter(kTf, 1.0);
    EXPECT_NEAR(out, 1.0, 1e-12);
}

TEST(ControlCycle, FirstCycleFromRestIsEachActionsFirstStep)
{
    const GananciasPID gains{experiment::kp, kKi, kKd, kTf};
    HistoriasPID histories{};
    const double reference = experiment::reference_rad_s;
    const PasoDeControl c = calcular_paso_de_control(gains, reference, 0.0, histories);
    const double e = reference;
    const double e_fd = (kTs / ((kTf * 2.0) + kTs)) * e;
    const double d = (kKd * (2.0 / kTs)) * e_fd;
    const double n = ((kKi * kTs) * 0.5) * e;
    EXPECT_EQ(c.e, e);
    EXPECT_EQ(c.e_fd, e_fd);
    EXPECT_EQ(c.p, experiment::kp * e);
    EXPECT_EQ(c.d, d);
    EXPECT_EQ(c.n, n);
    EXPECT_EQ(c.u, (n + d) + experiment::kp * e);
}

TEST(ControlCycle, CallsEachActionOnceInTheBoardsOrder)
{
    // On the board each action is a function with its own statics: the
    // cycle must call the filter with the error, the derivative with the
    // filter's output, then the integral with the error, once each.
    const GananciasPID gains{2.0, 3.0, 5.0, 7.0};
    std::string calls;
    const PasoDeControl c = calcular_paso_de_control(
        gains, 1.0, 0.25,
        [&](double k, double x) {
            calls += "filter(" + std::to_string(k) + ", " + std::to_string(x) + ") ";
            return 11.0;
        },
        [&](double k, double x) {
            calls += "derivative(" + std::to_string(k) + ", " + std::to_string(x) + ") ";
            return 13.0;
        },
        [&](double k, double x) {
            calls += "integral(" + std::to_string(k) + ", " + std::to_string(x) + ")";
            return 17.0;
        });
    EXPECT_EQ(calls, "filter(7.000000, 0.750000) derivative(5.000000, 11.000000) integral(3.000000, 0.750000)");
    EXPECT_EQ(c.u, (17.0 + 13.0) + 2.0 * 0.75);
}

TEST(ControlCycle, KeepsEachActionsHistoryApart)
{
    // Over a run of changing speeds, the cycle on its own histories equals
    // the three actions stepped one by one, each on a history of its own.
    const GananciasPID gains{experiment::kp, kKi, kKd, kTf};
    HistoriasPID histories{};
    Filter filter;
    Derivative derivative;
    Integral integral;
    for (int k = 0; k < 50; ++k) {
        const double speed = -3.0 * (1.0 - std::exp(-k / 10.0)) + 0.05 * (k % 3);
        const PasoDeControl c = calcular_paso_de_control(gains, -3.0, speed, histories);
        const double e = -3.0 - speed;
        const double e_fd = filter(kTf, e);
        const double d = derivative(kKd, e_fd);
        const double n = integral(kKi, e);
        ASSERT_EQ(c.u, (n + d) + experiment::kp * e) << "cycle " << k;
    }
    EXPECT_EQ(histories.integral_buffer_u, integral.buffer_u);
    EXPECT_EQ(histories.derivada_buffer_e, derivative.buffer_e);
    EXPECT_EQ(histories.filtro_buffer_e_fd, filter.buffer_e_fd);
}

struct RoundingCase {
    double value;
    unsigned precision;
    double expected;
};

void PrintTo(const RoundingCase &c, std::ostream *out)
{
    *out << "redondear(" << c.value << ", " << c.precision << ") = " << c.expected;
}

// "minus2p52_at_1_gives_minus3": the case as a test name.
std::string name_of(const ::testing::TestParamInfo<RoundingCase> &info)
{
    const auto text = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.6g", v);
        std::string out;
        for (const char ch : std::string(buf)) {
            if (ch == '-') out += "minus";
            else if (ch == '.') out += 'p';
            else out += ch;
        }
        return out;
    };
    const RoundingCase &c = info.param;
    return text(c.value) + "_at_" + std::to_string(c.precision) + "_gives_" + text(c.expected);
}

class Rounding : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(Rounding, UsesThe051Threshold)
{
    const RoundingCase c = GetParam();
    EXPECT_EQ(redondear(c.value, c.precision), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rounding,
    ::testing::Values(RoundingCase{2.5, 1, 2.0}, RoundingCase{2.52, 1, 3.0}, RoundingCase{-2.5, 1, -2.0},
                      RoundingCase{-2.52, 1, -3.0}, RoundingCase{0.5, 1, 0.0}, RoundingCase{3.7, 1, 4.0},
                      RoundingCase{2.5, 10, 2.5},
                      // 2.51 is stored slightly below 2.51, so its fraction is below the threshold.
                      RoundingCase{2.51, 1, 2.0}, RoundingCase{0.51, 1, 1.0}, RoundingCase{-0.51, 1, -1.0},
                      RoundingCase{0.0, 1, 0.0}, RoundingCase{83.33333333333333, 1, 83.0},
                      RoundingCase{-100.0, 1, -100.0}, RoundingCase{1.2345, 100, 1.23}),
    name_of);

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

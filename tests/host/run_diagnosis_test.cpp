// The run's diagnosis on logs made here, for the cases the simulated board's
// scenarios do not make: a motor too weak for the reference, an encoder that
// flickers on a locked rotor, lost and missing lines, a reference of zero.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board_support.h"
#include "host/run_diagnosis.h"
#include "host/speed_check.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;

using Signal = std::vector<std::optional<double>>;

Signal values_of(const std::vector<std::string> &lines) { return speed_log_of(lines).values(); }

// A rotor that does not turn, its encoder sitting on an edge: now and then
// one edge one way, then back.
Signal flickering_still_log()
{
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < 600; ++k) {
        const bool flick = k % 25 == 0;
        lines.push_back(board_line(logged_speed(flick ? 1 : 0, (k / 25) % 2 == 1)));
    }
    return values_of(lines);
}

Signal with_lost(Signal s, std::size_t from, std::size_t count)
{
    for (std::size_t k = from; k < from + count && k < s.size(); ++k) s[k].reset();
    return s;
}

struct Case {
    const char *name;
    Signal speed;
    double reference_rad_s;
    bool judged;
    std::vector<std::string> findings;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Diagnosis : public ::testing::TestWithParam<Case> {};

TEST_P(Diagnosis, NamesWhatTheLogsShow)
{
    const Case &c = GetParam();
    DiagnosisSettings settings;
    settings.constants.reference_rad_s = c.reference_rad_s;
    const RunDiagnosis d = diagnose_run(c.speed, settings);
    EXPECT_EQ(d.judged, c.judged);
    std::vector<std::string> codes;
    for (const Finding &f : d.findings) {
        codes.push_back(f.code);
        EXPECT_FALSE(f.summary.empty());
        EXPECT_FALSE(f.advice.empty());
    }
    EXPECT_EQ(codes, c.findings);
    EXPECT_EQ(d.step_response(), c.judged && c.findings.empty());
}

const Signal settles = values_of(first_order_log(0.0, -3.0, 0.02));
const Signal too_weak = values_of(first_order_log(0.0, -2.0, 0.022));
const Signal still = values_of(constant_log(0.0));

INSTANTIATE_TEST_SUITE_P(
    Logs, Diagnosis,
    ::testing::Values(
        Case{"settles_on_the_reference", settles, -3.0, true, {}},
        Case{"settles_with_lines_lost_inside", with_lost(settles, 40, 30), -3.0, true, {}},
        // Its drive reaches the limit and stays there: the speed it ends at
        // is the motor's at full drive.
        Case{"a_motor_too_weak_for_the_reference", too_weak, -3.0, true, {"drive_saturated"}},
        Case{"a_motor_too_weak_with_lines_lost", with_lost(too_weak, 500, 20), -3.0, true, {"drive_saturated"}},
        Case{"no_edge_while_driven", still, -3.0, true, {"did_not_turn", "drive_saturated"}},
        // Some edges, so not the first rule: the drive held at its limit
        // with the shaft still is.
        Case{"a_flickering_encoder_on_a_still_rotor",
             flickering_still_log(),
             -3.0,
             true,
             {"did_not_turn", "drive_saturated"}},
        Case{"no_edge_and_no_drive_asked", still, 0.0, true, {}},
        Case{"turned_slowly_the_other_way",
             values_of(first_order_log(0.0, 1.0, 0.02)),
             -3.0,
             true,
             {"turned_against_reference", "drive_saturated"}},
        // Judged on what arrived: the drive is at its limit from 45 ms on.
        Case{"still_and_cut_off_after_150_ms",
             with_lost(still, 300, 300),
             -3.0,
             true,
             {"did_not_turn", "drive_saturated"}},
        Case{"cut_off_before_one_window", with_lost(still, 80, 520), -3.0, false, {}},
        Case{"nothing_arrived", Signal(600), -3.0, false, {}}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(Diagnosis, TellsWhenTheDriveWentToItsLimitAndStayed)
{
    const RunDiagnosis d = diagnose_run(still);
    ASSERT_EQ(d.findings.size(), 2u);
    // e = -3 from the first sample on: the drive Kp e + Ki e (k + 1/2) T
    // (the firmware's trapezoids) first passes -6 V at sample k = 90.
    EXPECT_NE(d.findings[1].summary.find("from 45.0 ms"), std::string::npos) << d.findings[1].summary;
}

}  // namespace

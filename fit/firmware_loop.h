// The board's control cycle computed natively, as the firmware computes it:
// the speed of a window from its edge count, the value a log line shows for
// it, the PID law and the drive it writes. The arithmetic is the firmware's
// own (its arith/ headers, compiled here with the same floating-point rules),
// so that the drives replayed from a capture are the board's own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "arith/drive.h"
#include "arith/pid.h"
#include "fit/run_log.h"
#include "host/control_law.h"
#include "host/experiment.h"

namespace speedlab::fit {

using host::experiment::window_load;
// The drive's limit, the supply.
constexpr double drive_limit_v = host::experiment::drive_limit_v;

// The speed the firmware computes for a window with `edges` edges, negated
// when it takes the motion as reverse.
double window_speed(std::uint32_t edges, bool reverse);

// The value a log line shows for a speed: the float that is logged, its
// "%f" rendering cut to five characters, read back.
double logged_value(double speed);

struct EdgeCount {
    std::uint32_t edges = 0;
    bool reverse = false;
    // False when several counts show the same line (speeds beyond what five
    // characters tell apart); the middle one is given.
    bool exact = true;
};

// The window behind a logged value; nothing if no count shows it.
std::optional<EdgeCount> edge_count_of(double logged);

// The match values a cycle writes: MR1 drives forward, MR2 reverse.
struct Drive {
    std::uint32_t mr1 = 0;
    std::uint32_t mr2 = 0;
    bool operator==(const Drive &o) const { return mr1 == o.mr1 && mr2 == o.mr2; }
    bool operator!=(const Drive &o) const { return !(*this == o); }
};

// The drive update for a control signal, limit and rounding included.
Drive drive_for(double u);

// The PID law with its histories, from reset.
using host::ControlLaw;

struct ReplayedCycle {
    double speed = 0.0;  // as the firmware computed it
    double u = 0.0;      // control signal, before the limit
    Drive drive;
};

// The cycles of a capture replayed from its edge counts, from reset.
std::vector<ReplayedCycle> replay_cycles(const std::vector<EdgeCount> &counts, const LoopGains &gains,
                                         double reference_rad_s);

}  // namespace speedlab::fit

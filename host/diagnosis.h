// What went wrong in a capture, in words a lab user can act on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/exchange.h"
#include "host/experiment.h"

namespace speedlab::host {

struct LinkContext {
    bool simulator = false;
    std::string port;  // the device, or the simulator's pseudo-terminal
    double timeout_s = experiment::answer_timeout_ms / 1000.0;
    std::string simulator_status;  // "exited with status 2", when it has ended
    std::string simulator_said;    // its stderr
    bool modem_lines = false;      // the port has DTR and RTS
    std::string reset_line;        // the line --reset pulsed ("DTR"), empty without --reset
};

// "speed log line 37 is malformed: ... received "1.2#4\n"".
std::string describe_line(const LogRecord &log, std::size_t index);

// Marks reference lines that read other than the firmware's reference: a
// damaged digit still makes a number, but the board logs one value only.
// Returns how many there were.
std::size_t mark_reference_deviations(LogRecord &reference, double expected_rad_s);

// One paragraph per problem, each ending with the next step; none for a
// clean capture.
std::vector<std::string> explain(const CaptureRecord &record, const LinkContext &context);

}  // namespace speedlab::host

// run.csv: one row per sample, with a commented header that says where the
// run came from and what the firmware ran with.
#pragma once

#include <ostream>
#include <string>

#include "host/exchange.h"
#include "host/experiment.h"

namespace speedlab::host {

struct RunHeader {
    std::string source;               // "port /dev/ttyUSB0 at 9600 baud" or "simulator, image ... (build id ...)"
    std::string date;                 // ISO 8601, local time with offset
    experiment::Constants constants;  // what the firmware ran with: the image's, or the host's copy
};

// The header's "# constants: " line for constants an image gave; any other
// text there says they are the tool's own copy.
extern const char *const constants_from_image;

void write_run_csv(std::ostream &out, const CaptureRecord &record, const RunHeader &header);

}  // namespace speedlab::host

// What the fit tests share: the image, and captures made on the simulated
// board, through its upload as the capture tool receives it.
#pragma once

#include <string>

#include "common/elf_image.h"
#include "fit/run_log.h"
#include "plant/bench.h"

namespace speedlab::fit::testing {

const ElfImage &image();

// The image run from reset to the end of its upload with this motor (or
// bench); the two logs as run.csv would hold them.
RunLog capture_on_board(const plant::PlantConfig &motor, const plant::BenchMaker &make_bench = {});

}  // namespace speedlab::fit::testing

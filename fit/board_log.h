// The firmware's speed log in a run of the simulated board: the job that
// keeps it, and its values read from the image's memory once the samples
// are in.
#pragma once

#include <cstddef>
#include <vector>

#include "batch/batch_runner.h"
#include "common/elf_image.h"
#include "plant/plant.h"

namespace speedlab::fit {

// Throws FitRefused when the image has no speed log of the board's firmware.
void check_image(const ElfImage &image);

// A run of the simulated board with this motor until stop_s, with the
// speed log kept.
BatchJob log_job(const plant::PlantConfig &motor, double stop_s);

// The first `samples` values of a run's speed log as the board would send
// them; throws FitRefused when the image's log holds fewer.
std::vector<double> logged_values(const BatchResult &r, std::size_t samples);

}  // namespace speedlab::fit

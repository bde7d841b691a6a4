// A complete motor file, as speedlab-sim --motor reads it, for a fitted
// motor: every key, each value written so that it reads back exactly.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "plant/plant.h"

namespace speedlab::fit {

// Every key of the motor file with its value as text ("coast", "2.976e-03").
std::vector<std::pair<std::string, std::string>> motor_keys(const plant::PlantConfig &config);

// The file; `header` lines become comments at its top.
std::string motor_file_text(const plant::PlantConfig &config, const std::vector<std::string> &header);

}  // namespace speedlab::fit

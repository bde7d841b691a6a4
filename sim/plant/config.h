// Checks of a plant configuration, shared by the parameter file reader and
// the plant itself.
#pragma once

#include <string>

#include "plant/plant.h"

namespace speedlab::plant {

// Throws ConfigError, naming `source` and the key, if a value is out of its
// range or the motor is too fast a system for the plant's time grid.
void validate_plant_config(const PlantConfig &config, const std::string &source);

}  // namespace speedlab::plant

// The space the fit searches: the motor's parameters it sets, each as the
// logarithm of a factor on the starting motor, and what the driver does
// between pulses; the motor a point of it stands for.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "plant/plant.h"

namespace speedlab::fit {

// The cost of a point whose motor is no valid one, or whose run failed.
constexpr double bad_cost = 1e12;

struct Parameter {
    const char *key;
    double plant::MotorParams::*field;
    double lowest_factor;  // bounds around the starting value
    double highest_factor;
};

inline constexpr Parameter fitted_parameters[] = {
    {"motor.rotor_inertia_kg_m2", &plant::MotorParams::rotor_inertia_kg_m2, 0.05, 20.0},
    {"motor.viscous_friction_nm_s", &plant::MotorParams::viscous_friction_nm_s, 0.01, 30.0},
    {"motor.coulomb_friction_nm", &plant::MotorParams::coulomb_friction_nm, 0.01, 30.0},
};
constexpr std::size_t parameter_count = sizeof fitted_parameters / sizeof fitted_parameters[0];

// Parameters as the optimiser sees them: logarithms of the factors on the
// starting motor, so that each moves on the scale of its own value.
struct Point {
    std::vector<double> x;
    plant::OffTime off_time = plant::OffTime::coast;
};

// The starting motor with p's factors and off-time mode, in the normal
// scenario.
plant::PlantConfig motor_at(const plant::PlantConfig &start, const Point &p);

// Whether the plant's checks accept the motor.
bool valid_motor(const plant::PlantConfig &c);

// The starting motor itself, coasting between pulses.
Point start_point();

// The parameters the fit sets, as keys of the motor file.
const std::vector<std::string> &fitted_keys();
// The ones it holds at the motor file's values.
const std::vector<std::string> &held_keys();

}  // namespace speedlab::fit

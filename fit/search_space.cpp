/*
 * Turns a search point into a motor the plant can run, and names which motor file keys the fit
 * sets or holds. Points carry logarithms, so the search moves freely while the factors stay
 * positive.
 */
#include "fit/search_space.h"

#include <cmath>

#include "plant/config.h"

namespace speedlab::fit {

plant::PlantConfig motor_at(const plant::PlantConfig &start, const Point &p)
{
    plant::PlantConfig c = start;
    c.scenario = plant::Scenario::normal;
    // An x of 0 keeps the starting value and 0.693 about doubles it; a starting value of zero
    // stays zero whatever x is.
    for (std::size_t i = 0; i < parameter_count; ++i) c.motor.*fitted_parameters[i].field *= std::exp(p.x[i]);
    c.motor.off_time = p.off_time;
    return c;
}

bool valid_motor(const plant::PlantConfig &c)
{
    try {
        plant::validate_plant_config(c, "fit");
        return true;
    } catch (const plant::ConfigError &) {
        // Only a rejected configuration means invalid; other exceptions pass through.
        return false;
    }
}

Point start_point() { return {std::vector<double>(parameter_count, 0.0), plant::OffTime::coast}; }

const std::vector<std::string> &fitted_keys()
{
    static const std::vector<std::string> keys = [] {
        // The off-time mode is no scaled factor, so it is missing from fitted_parameters and added
        // by hand.
        std::vector<std::string> k{"bridge.off_time"};
        for (const Parameter &p : fitted_parameters) k.emplace_back(p.key);
        return k;
    }();
    return keys;
}

const std::vector<std::string> &held_keys()
{
    static const std::vector<std::string> keys = {"supply.voltage_v",   "motor.resistance_ohm",
                                                  "motor.inductance_h", "motor.torque_constant_nm_a",
                                                  "gearbox.ratio",      "encoder.lines"};
    return keys;
}

}  // namespace speedlab::fit

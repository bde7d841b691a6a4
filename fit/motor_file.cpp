/*
 * Writes a plant configuration as TOML text. One function flattens it into ordered "section.name"
 * pairs, the other cuts each key at its first dot and opens a section whenever the prefix changes.
 */
#include "fit/motor_file.h"

#include <map>

#include "host/report.h"

namespace speedlab::fit {

std::vector<std::pair<std::string, std::string>> motor_keys(const plant::PlantConfig &c)
{
    const plant::MotorParams &m = c.motor;
    using host::format_number;
    // Keys of one section have to stand together: a section that came back later would get a
    // second header, which TOML forbids.
    return {
        {"supply.voltage_v", format_number(m.supply_v)},
        {"bridge.off_time", m.off_time == plant::OffTime::brake ? "brake" : "coast"},
        {"motor.resistance_ohm", format_number(m.resistance_ohm)},
        {"motor.inductance_h", format_number(m.inductance_h)},
        {"motor.torque_constant_nm_a", format_number(m.torque_constant_nm_a)},
        {"motor.rotor_inertia_kg_m2", format_number(m.rotor_inertia_kg_m2)},
        {"motor.viscous_friction_nm_s", format_number(m.viscous_friction_nm_s)},
        {"motor.coulomb_friction_nm", format_number(m.coulomb_friction_nm)},
        {"gearbox.ratio", format_number(m.gear_ratio)},
        {"encoder.lines", std::to_string(m.encoder_lines)},
        {"load_step.time_s", format_number(c.load_step_time_s)},
        {"load_step.torque_nm", format_number(c.load_step_torque_nm)},
    };
}

std::string motor_file_text(const plant::PlantConfig &config, const std::vector<std::string> &header)
{
    std::string out;
    // Each entry has to be a single line, as only its beginning gets the comment sign.
    for (const std::string &line : header) out += "# " + line + "\n";
    std::string section;
    for (const auto &[key, value] : motor_keys(config)) {
        const std::size_t dot = key.find('.');
        const std::string s = key.substr(0, dot), name = key.substr(dot + 1);
        if (s != section) {
            out += "\n[" + s + "]\n";
            section = s;
        }
        // Reals keep a point or an exponent, so that TOML reads them as reals.
        std::string text = value;
        // "24" becomes "24.0", while "2.976e-03", "inf" and "nan" stay as they are. The encoder's
        // line count stays an integer.
        if (s != "bridge" && s != "encoder" && text.find_first_of(".eE") == std::string::npos &&
            text.find("inf") == std::string::npos && text.find("nan") == std::string::npos) {
            text += ".0";
        }
        // The off-time mode is the one string value, hence the quotes: off_time = "coast".
        out += name + " = " + (s == "bridge" ? "\"" + text + "\"" : text) + "\n";
    }
    return out;
}

}  // namespace speedlab::fit

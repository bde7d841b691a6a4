// Default bench parameters, their ranges and the TOML parameter file.
#include "plant/config.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string_view>

#include <toml++/toml.h>

#include "common/escaped_text.h"
#include "common/input_file.h"

#include "plant/motor.h"
#include "plant/time_grid.h"

namespace speedlab::plant {

PlantConfig default_plant_config()
{
    // A small 6 V lab gearmotor that, seen from the output shaft, is close
    // to a first-order system: a speed time constant near 22 ms and about
    // 1.5 rad/s per volt, which is 168 rad/s/V at the motor before the
    // 112:1 gearbox.
    //
    // Its gearbox friction is as large as the back-EMF damping (b R = k^2).
    // The H-bridge coasts between PWM pulses, and with L/R far below the
    // PWM period the current stops in each gap: the back-EMF then brakes
    // nothing, and only friction slows the shaft. A motor damped mostly by
    // its back-EMF would answer a small duty with nearly full speed and
    // take seconds to slow down; this one coasts down with J/b = 44 ms.
    PlantConfig c;
    MotorParams &m = c.motor;
    m.supply_v = 6.0;
    m.resistance_ohm = 3.0;             // stall current 2 A at 6 V
    m.inductance_h = 0.3e-3;            // L/R = 0.1 ms, far below the mechanical time constant
    m.torque_constant_nm_a = 2.976e-3;  // k^2/R = 2.952e-6 N m s, as much damping as b
    // b R = k^2: k/(k^2 + bR) = 2.976e-3/1.7716e-5 = 168.0 rad/s/V at the
    // motor, 1.500 rad/s/V at the output.
    m.viscous_friction_nm_s = 2.953e-6;
    // J sets the time constant: J R/(k^2 + bR) = 3.90e-7/1.7716e-5 = 22.01 ms.
    m.rotor_inertia_kg_m2 = 1.30e-7;
    // Takes 13 mA to start the shaft, and lowers the 6 V speed by
    // Tc R/(k^2 + bR) = 6.8 rad/s at the motor (0.7 %).
    m.coulomb_friction_nm = 4.0e-5;
    m.gear_ratio = 112.0;
    m.encoder_lines = 512;
    c.load_step_time_s = 0.15;
    // About a third of the stall torque at 3 V at the output shaft,
    // k (3 V / R) 112 = 0.333 N m: 9.8e-4 N m at the motor, which at a
    // steady drive costs 1.5 rad/s at the output.
    c.load_step_torque_nm = 0.11;
    return c;
}

namespace {

// Every value has a range a small bench motor can have; the example file
// says them next to each key. The ranges also keep the model's numbers far
// from overflow. A motor that still turns faster than a bench's can ends the
// run (runaway_speed_rad_s in plant.h).
struct RealKey {
    const char *section;
    const char *key;
    const char *unit;
    double min;
    double max;
    double &(*field)(PlantConfig &);
};

// Every real parameter the file can set, in the order of the example file.
const RealKey real_keys[] = {
    {"supply", "voltage_v", "V", 0.1, 48.0, [](PlantConfig &c) -> double & { return c.motor.supply_v; }},
    {"motor", "resistance_ohm", "ohm", 0.01, 1000.0, [](PlantConfig &c) -> double & { return c.motor.resistance_ohm; }},
    {"motor", "inductance_h", "H", 1e-6, 1.0, [](PlantConfig &c) -> double & { return c.motor.inductance_h; }},
    {"motor", "torque_constant_nm_a", "N m/A, equal to V s/rad", 1e-4, 1.0,
     [](PlantConfig &c) -> double & { return c.motor.torque_constant_nm_a; }},
    {"motor", "rotor_inertia_kg_m2", "kg m^2 at the motor shaft", 1e-10, 1e-2,
     [](PlantConfig &c) -> double & { return c.motor.rotor_inertia_kg_m2; }},
    {"motor", "viscous_friction_nm_s", "N m s/rad at the motor shaft", 0.0, 1.0,
     [](PlantConfig &c) -> double & { return c.motor.viscous_friction_nm_s; }},
    {"motor", "coulomb_friction_nm", "N m at the motor shaft", 0.0, 1.0,
     [](PlantConfig &c) -> double & { return c.motor.coulomb_friction_nm; }},
    {"gearbox", "ratio", "motor turns per output turn", 1.0, 10000.0,
     [](PlantConfig &c) -> double & { return c.motor.gear_ratio; }},
    {"load_step", "time_s", "s since reset", 0.0, 1e6, [](PlantConfig &c) -> double & { return c.load_step_time_s; }},
    {"load_step", "torque_nm", "N m at the output shaft", 0.0, 100.0,
     [](PlantConfig &c) -> double & { return c.load_step_torque_nm; }},
};

struct IntegerKey {
    const char *section;
    const char *key;
    const char *unit;
    std::int64_t min;
    std::int64_t max;
    int &(*field)(PlantConfig &);
};

const IntegerKey integer_keys[] = {
    {"encoder", "lines", "lines per motor turn", 1, 10000,
     [](PlantConfig &c) -> int & { return c.motor.encoder_lines; }},
};

struct OffTimeName {
    OffTime value;
    const char *name;
};
const OffTimeName off_time_names[] = {{OffTime::coast, "coast"}, {OffTime::brake, "brake"}};

const char *const sections[] = {"supply", "bridge", "motor", "gearbox", "encoder", "load_step"};

// The example file with a comment on every key is 3 KB.
constexpr InputKind kMotorFile{"a motor file", 1024 * 1024};

// A name or text from the file as a message shows it: escaped, and cut short
// if long.
std::string shown(std::string_view text)
{
    const std::string escaped = escape_bytes(text);
    return escaped.size() <= kQuotedBytes ? escaped : quote_excerpt(text);
}

std::string number_text(double v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

// "file:line" where a node is, or just the file.
std::string place(const std::string &source, const toml::source_region &region)
{
    if (region.begin.line == 0) {
        return source;
    }
    return source + ":" + std::to_string(region.begin.line);
}

std::string dotted(const char *section, const char *key) { return std::string(section) + "." + key; }

void check_real(const RealKey &k, double v, const std::string &where)
{
    if (!std::isfinite(v) || v < k.min || v > k.max) {
        throw ConfigError(where + ": " + dotted(k.section, k.key) + " = " + number_text(v) + ": must be from " +
                          number_text(k.min) + " to " + number_text(k.max) + " (" + k.unit + ")");
    }
}

void check_integer(const IntegerKey &k, std::int64_t v, const std::string &where)
{
    if (v < k.min || v > k.max) {
        throw ConfigError(where + ": " + dotted(k.section, k.key) + " = " + std::to_string(v) + ": must be from " +
                          std::to_string(k.min) + " to " + std::to_string(k.max) + " (" + k.unit + ")");
    }
}

// Checks that involve more than one key.
void check_model(const PlantConfig &c, const std::string &where)
{
    // The grid must resolve the fastest natural mode, which is normally the
    // winding's L/R.
    const double fastest = fastest_time_constant_s(c.motor);
    const double needed = 10.0 * grid_step_s;
    if (!std::isfinite(fastest)) {
        throw ConfigError(where + ": motor: the parameters give no finite time constant; check motor.inductance_h, "
                                  "motor.rotor_inertia_kg_m2 and motor.resistance_ohm");
    }
    if (!(fastest >= needed)) {
        throw ConfigError(where + ": motor: the parameters give a natural mode with a time constant of " +
                          number_text(fastest * 1e6) +
                          " us (L/R = " + number_text(c.motor.inductance_h / c.motor.resistance_ohm * 1e6) +
                          " us), faster than the " + number_text(needed * 1e6) +
                          " us the plant resolves; check motor.inductance_h and motor.rotor_inertia_kg_m2");
    }
}

std::string type_name(const toml::node &node)
{
    switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
    }
    return "nothing";
}

std::string keys_of(std::string_view section)
{
    std::string list;
    auto add = [&](const char *key) { list += (list.empty() ? "" : ", ") + std::string(key); };
    for (const RealKey &k : real_keys) {
        if (section == k.section) {
            add(k.key);
        }
    }
    for (const IntegerKey &k : integer_keys) {
        if (section == k.section) {
            add(k.key);
        }
    }
    if (section == "bridge") {
        add("off_time");
    }
    return list;
}

void read_key(PlantConfig &config, std::string_view section, std::string_view key, const toml::node &value,
              const std::string &path)
{
    const std::string where = place(path, value.source());
    for (const RealKey &k : real_keys) {
        if (section != k.section || key != k.key) {
            continue;
        }
        double v = 0.0;
        if (const auto *f = value.as_floating_point()) {
            v = f->get();
        } else if (const auto *i = value.as_integer()) {
            v = static_cast<double>(i->get());
        } else {
            throw ConfigError(where + ": " + dotted(k.section, k.key) + ": expected a number (" + k.unit + "), found " +
                              type_name(value));
        }
        check_real(k, v, where);
        k.field(config) = v;
        return;
    }
    for (const IntegerKey &k : integer_keys) {
        if (section != k.section || key != k.key) {
            continue;
        }
        const auto *i = value.as_integer();
        if (i == nullptr) {
            throw ConfigError(where + ": " + dotted(k.section, k.key) + ": expected an integer (" + k.unit +
                              "), found " + type_name(value));
        }
        check_integer(k, i->get(), where);
        k.field(config) = static_cast<int>(i->get());
        return;
    }
    if (section == "bridge" && key == "off_time") {
        const auto *text = value.as_string();
        for (const OffTimeName &n : off_time_names) {
            if (text != nullptr && text->get() == n.name) {
                config.motor.off_time = n.value;
                return;
            }
        }
        throw ConfigError(where +
                          ": bridge.off_time: expected \"coast\" or \"brake\" (what the driver does "
                          "between PWM pulses), found " +
                          (text != nullptr ? quote_excerpt(text->get()) : type_name(value)));
    }
    throw ConfigError(where + ": unknown key " + std::string(section) + "." + shown(key) + "; [" +
                      std::string(section) + "] takes " + keys_of(section));
}

}  // namespace

void validate_plant_config(const PlantConfig &config, const std::string &source)
{
    PlantConfig c = config;
    for (const RealKey &k : real_keys) {
        check_real(k, k.field(c), source);
    }
    for (const IntegerKey &k : integer_keys) {
        check_integer(k, k.field(c), source);
    }
    check_model(c, source);
}

PlantConfig load_plant_config(const std::string &path)
{
    std::string text;
    try {
        text = read_input_file(path, kMotorFile);
    } catch (const InputFileError &e) {
        if (e.error_number() == ENOENT) throw ConfigError(path + ": no such motor parameter file");
        throw ConfigError(e.what());
    }
    return parse_plant_config(text, path);
}

PlantConfig parse_plant_config(const std::string &text, const std::string &path)
{
    toml::table doc;
    try {
        doc = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        const auto &at = e.source().begin;
        throw ConfigError(path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
                          ": not valid TOML: " + std::string(e.description()));
    }

    PlantConfig config = default_plant_config();
    for (auto &&[name, node] : doc) {
        const std::string_view section = name.str();
        bool known = false;
        for (const char *s : sections) {
            known = known || section == s;
        }
        if (!known) {
            std::string section_list;
            for (const char *s : sections) {
                section_list += (section_list.empty() ? "[" : ", [") + std::string(s) + "]";
            }
            throw ConfigError(place(path, node.source()) + ": unknown section [" + shown(section) +
                              "]; the file takes " + section_list);
        }
        const toml::table *table = node.as_table();
        if (table == nullptr) {
            throw ConfigError(place(path, node.source()) + ": " + std::string(section) + ": expected a table [" +
                              std::string(section) + "], found " + type_name(node));
        }
        for (auto &&[key, value] : *table) {
            read_key(config, section, key.str(), value, path);
        }
    }
    check_model(config, path);
    return config;
}

namespace {

struct ScenarioName {
    Scenario scenario;
    const char *name;
};

const ScenarioName scenario_names[] = {
    {Scenario::normal, "normal"},
    {Scenario::encoder_unplugged, "encoder-unplugged"},
    {Scenario::phases_swapped, "phases-swapped"},
    {Scenario::rotor_locked, "rotor-locked"},
    {Scenario::load_step, "load-step"},
};

}  // namespace

Scenario parse_scenario(const std::string &name)
{
    std::string known;
    for (const ScenarioName &s : scenario_names) {
        if (name == s.name) {
            return s.scenario;
        }
        known += (known.empty() ? "" : ", ") + std::string(s.name);
    }
    throw ConfigError("unknown scenario '" + name + "'; choose one of " + known);
}

std::string scenario_name(Scenario scenario)
{
    for (const ScenarioName &s : scenario_names) {
        if (scenario == s.scenario) {
            return s.name;
        }
    }
    throw ConfigError("scenario " + std::to_string(static_cast<int>(scenario)) + " has no name");
}

}  // namespace speedlab::plant

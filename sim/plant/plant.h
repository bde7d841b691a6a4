// The bench outside the chip: an H-bridge with one input per direction, a
// brushed DC motor with a gearbox, and a quadrature encoder on the motor
// shaft. Time is in seconds since reset.
//
// Determinism contract: the trajectory (and so every encoder phase change)
// is a function of the bridge inputs sampled at the plant's own grid
// instants only. How often, and with which times, advance_to() or
// next_phase_change() are called must not change any result: the simulator
// calls them at firmware register accesses, which differ between runs with
// and without fast-forwarding of busy-wait loops.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace speedlab::plant {

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The motor turned faster than any small brushed motor survives, or than
// the QEI can count: the parameters do not describe a bench.
class RunawayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Beyond this the plant stops with a RunawayError: about 95,000 rpm at the
// motor shaft, and 30 encoder edges per microsecond (a QEI sampling at
// 60 MHz needs each Gray state to last two samples).
inline constexpr double runaway_speed_rad_s = 10000.0;
inline constexpr double runaway_edges_per_s = 30e6;

// What the H-bridge's driver does with neither input high, between the PWM
// pulses: let the winding float (only the freewheel diodes conduct) or
// short it through the low sides.
enum class OffTime { coast, brake };

struct MotorParams {
    double supply_v = 6.0;  // H-bridge supply
    OffTime off_time = OffTime::coast;
    double resistance_ohm = 0.0;  // armature
    double inductance_h = 0.0;
    double torque_constant_nm_a = 0.0;   // Kt, equal to the back-EMF constant Ke in V s/rad
    double rotor_inertia_kg_m2 = 0.0;    // rotor and gearbox, seen at the motor shaft
    double viscous_friction_nm_s = 0.0;  // at the motor shaft
    double coulomb_friction_nm = 0.0;    // at the motor shaft
    double gear_ratio = 112.0;           // motor revolutions per output revolution
    int encoder_lines = 512;             // per motor revolution; the QEI counts 4 edges per line
};

enum class Scenario {
    normal,
    encoder_unplugged,  // both phase inputs stay high (pulled up), no edges
    phases_swapped,     // A and B exchanged at the connector: counts run the other way
    rotor_locked,       // the shaft cannot turn
    load_step,          // a load torque on the output shaft from load_step_time_s on
};

struct PlantConfig {
    MotorParams motor;
    Scenario scenario = Scenario::normal;
    double load_step_time_s = 0.15;    // for Scenario::load_step
    double load_step_torque_nm = 0.0;  // at the output shaft, opposing positive rotation
};

// The lab gearmotor: close to first order, time constant near 22 ms, about
// 1.5 rad/s per volt at the output shaft, 112:1, 512 lines.
PlantConfig default_plant_config();

// Reads a TOML parameter file; keys it does not set keep the defaults.
// Throws ConfigError with a one-line message naming the file and the key.
PlantConfig load_plant_config(const std::string &path);
// The same from the file's text; `source` names it in messages.
PlantConfig parse_plant_config(const std::string &text, const std::string &source);

// "normal", "encoder-unplugged", "phases-swapped", "rotor-locked", "load-step".
Scenario parse_scenario(const std::string &name);  // throws ConfigError
std::string scenario_name(Scenario s);

struct BridgeInputs {
    bool in1 = false;  // high: drive so that the encoder counts up (PWM1[1] on the bench)
    bool in2 = false;  // high: drive the other way (PWM1[2])
};

// Levels of the bridge inputs at time t. The plant calls it only for times
// up to the one it is asked to reach.
using InputSampler = std::function<BridgeInputs(double t)>;

// The levels at t, and a time until which (inclusive) they are known to
// hold; until >= t. Within one call of advance_to() or next_phase_change()
// the plant takes them for every grid instant up to `until` without
// asking again: a sampler that knows when its inputs next change saves the
// calls, and at rest the steps in between are skipped outright.
struct HeldInputs {
    BridgeInputs inputs;
    double until;
};
using HeldInputSampler = std::function<HeldInputs(double t)>;

struct PhaseChange {
    double t;  // when the encoder's outputs took these levels
    bool a;
    bool b;
};

// First-order approximation of the motor from its parameters (no Coulomb
// friction, no inductance): output-shaft speed per volt and time constant.
struct FirstOrderModel {
    double gain_rad_s_per_v;
    double time_constant_s;
};
FirstOrderModel first_order_approximation(const MotorParams &m);

class Plant {
public:
    explicit Plant(const PlantConfig &config);
    ~Plant();
    Plant(Plant &&) noexcept;
    Plant &operator=(Plant &&) noexcept;
    // One shaft: a copy would be a second motor that knows the first's past.
    Plant(const Plant &) = delete;
    Plant &operator=(const Plant &) = delete;

    double time() const;
    // A time before which (not at it) an advance_to() would hand out no
    // change and compute nothing: within the step the last call computed,
    // before its next change. time() when nothing is known that far.
    double quiet_until() const;

    // Integrates up to t (not before time()) and appends the encoder phase
    // changes in (time(), t], in time order. Throws RunawayError when the
    // shaft turns faster than the runaway bounds above.
    void advance_to(double t, const InputSampler &inputs, std::vector<PhaseChange> &out);
    void advance_to(double t, const HeldInputSampler &inputs, std::vector<PhaseChange> &out);

    // The time of the next encoder phase change after time(), looking no
    // further than horizon; +infinity if there is none by then. May compute
    // ahead; must not change what a later advance_to() produces.
    double next_phase_change(double horizon, const InputSampler &inputs);
    double next_phase_change(double horizon, const HeldInputSampler &inputs);

    bool phase_a() const;
    bool phase_b() const;

    double output_speed_rad_s() const;  // output shaft, positive when the encoder counts up
    double motor_speed_rad_s() const;
    double output_angle_rad() const;
    double current_a() const;

    const PlantConfig &config() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace speedlab::plant

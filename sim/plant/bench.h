// What the board sees of the bench outside the chip: bridge inputs in,
// encoder phases out, on one timeline in seconds since reset. The lab's
// bench is the Plant (PlantBench below); a bench of other physics, such as
// a test's motor that the simulator does not model, plugs in the same way.
//
// Determinism contract, as for Plant: the trajectory is a function of the
// bridge inputs sampled at the bench's own instants only; how often, and
// with which times, advance_to() or next_phase_change() are called must not
// change any result.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "plant/plant.h"

namespace speedlab::plant {

class Bench {
public:
    virtual ~Bench() = default;

    virtual double time() const = 0;
    // A time before which advance_to() would hand out no change and change
    // nothing that can be observed, so that a call for a time before it may
    // be left out; time() by default, which leaves out none.
    virtual double quiet_until() const { return time(); }
    // Integrates up to t (not before time()) and appends the encoder phase
    // changes in (time(), t], in time order.
    virtual void advance_to(double t, const HeldInputSampler &inputs, std::vector<PhaseChange> &out) = 0;
    // The time of the next encoder phase change after time(), looking no
    // further than horizon; +infinity if there is none by then. Must not
    // change what a later advance_to() produces.
    virtual double next_phase_change(double horizon, const HeldInputSampler &inputs) = 0;
    virtual bool phase_a() const = 0;
    virtual bool phase_b() const = 0;
    // Output shaft, positive when the encoder counts up.
    virtual double output_speed_rad_s() const = 0;
};

// Makes the bench for a board from the board's plant configuration.
using BenchMaker = std::function<std::unique_ptr<Bench>(const PlantConfig &)>;

// The simulator's own bench.
class PlantBench final : public Bench {
public:
    explicit PlantBench(const PlantConfig &config) : plant_(config) {}

    double time() const override { return plant_.time(); }
    double quiet_until() const override { return plant_.quiet_until(); }
    void advance_to(double t, const HeldInputSampler &inputs, std::vector<PhaseChange> &out) override
    {
        plant_.advance_to(t, inputs, out);
    }
    double next_phase_change(double horizon, const HeldInputSampler &inputs) override
    {
        return plant_.next_phase_change(horizon, inputs);
    }
    bool phase_a() const override { return plant_.phase_a(); }
    bool phase_b() const override { return plant_.phase_b(); }
    double output_speed_rad_s() const override { return plant_.output_speed_rad_s(); }

private:
    Plant plant_;
};

}  // namespace speedlab::plant

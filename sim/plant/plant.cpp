// The plant on its own time grid.
//
// Each grid step samples the bridge inputs once, at its start (after a long
// rest only every few steps, see rest_stride), holds them for the step and
// is computed from the state at its start alone, so the trajectory depends
// on the inputs at the grid instants and on nothing else. advance_to() runs
// whole steps and hands out their encoder changes; the step that its time
// falls inside is computed once, kept, and its later changes handed out by
// the next call. A look-ahead computes steps ahead
// from the same state, and advance_to() takes its last step over when all
// it sampled lies before the time asked, which makes those samples final.
// The state that the accessors report is the one at the last grid instant
// at or before time().
#include "plant/plant.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "plant/config.h"
#include "plant/encoder.h"
#include "plant/hbridge.h"
#include "plant/motor.h"
#include "plant/rest.h"
#include "plant/time_grid.h"

namespace speedlab::plant {

namespace {

constexpr double never = std::numeric_limits<double>::infinity();

EncoderWiring wiring_for(Scenario s)
{
    switch (s) {
    case Scenario::encoder_unplugged: return EncoderWiring::unplugged;
    case Scenario::phases_swapped: return EncoderWiring::swapped;
    default: return EncoderWiring::normal;
    }
}

const PlantConfig &checked(const PlantConfig &c)
{
    validate_plant_config(c, "plant configuration");
    return c;
}

struct PlantState {
    MotorState motor;
    std::int64_t encoder_state = 0;  // Gray state count, see QuadratureEncoder
    // Consecutive steps, up to quiet_steps_for_rest, in which the shaft
    // rested with no current and the bridge off.
    std::int32_t quiet_steps = 0;
};

// One grid step computed: the state at its end and the encoder changes in
// (start, end], in time order.
struct StepRecord {
    PlantState end;
    std::vector<PhaseChange> changes;
};

// Last grid instant at or before t.
std::int64_t last_step_at_or_before(double t)
{
    const std::int64_t k = first_step_from(t);
    return grid_time(k) == t ? k : k - 1;
}

// The inputs within one call: the sampler is asked again only for an
// instant beyond what it said its last answer holds for. A sampler of
// instants is called directly, its answers held for the instant alone.
class HeldSampler {
public:
    explicit HeldSampler(const HeldInputSampler &sampler) : held_(&sampler) {}
    explicit HeldSampler(const InputSampler &sampler) : instant_(&sampler) {}

    BridgeInputs at(double t)
    {
        if (!(t >= from_ && t <= until_)) {
            const HeldInputs h = held_ != nullptr ? (*held_)(t) : HeldInputs{(*instant_)(t), t};
            from_ = t;
            until_ = h.until >= t ? h.until : t;
            inputs_ = h.inputs;
        }
        return inputs_;
    }
    // Until when the last answer holds.
    double until() const { return until_; }

private:
    const HeldInputSampler *held_ = nullptr;
    const InputSampler *instant_ = nullptr;
    double from_ = std::numeric_limits<double>::infinity();
    double until_ = -std::numeric_limits<double>::infinity();
    BridgeInputs inputs_;
};

}  // namespace

struct Plant::Impl {
    explicit Impl(const PlantConfig &c);

    void advance_to(double t, HeldSampler &inputs, std::vector<PhaseChange> &out);
    double next_phase_change(double horizon, HeldSampler &inputs);

    double load_at(std::int64_t k) const { return k >= load_from_ ? load_nm_ : 0.0; }

    // Whether step k from s samples the inputs; a step that does not
    // changes nothing.
    bool samples(const PlantState &s, std::int64_t k) const { return samples_at(s.quiet_steps, k, load_from_); }
    // The first step from k on that samples.
    std::int64_t next_sampled(const PlantState &s, std::int64_t k) const;

    // Advances s over grid step k, appending the step's changes.
    void step_at(std::int64_t k, PlantState &s, HeldSampler &inputs, std::vector<PhaseChange> &changes)
    {
        if (samples(s, k)) {
            run_step(k, s, inputs.at(grid_time(k)), changes);
        }
    }
    // After a step that left the shaft at rest (quiet_steps > 0), with the
    // inputs it sampled holding until `until`: every step from k on up to
    // then would sample the same inputs and leave the same rest, so they are
    // skipped, counted as quiet steps. Stops short of `limit` and of the
    // step the load starts in. Returns the first step not skipped.
    std::int64_t skip_rest(PlantState &s, std::int64_t k, double until, std::int64_t limit) const;
    void run_step(std::int64_t k, PlantState &s, BridgeInputs in, std::vector<PhaseChange> &changes);
    // Steps k up to `limit` (exclusive, not past the step the load starts
    // in) with inputs that hold over all of them, as run_step() would make
    // them one by one; ends early after a step that leaves the shaft at
    // rest. Returns the first step not made.
    std::int64_t run_held(std::int64_t k, std::int64_t limit, PlantState &s, BridgeInputs in,
                          std::vector<PhaseChange> &changes);
    void run_eventful_step(std::int64_t k, PlantState &s, BridgeInputs in, std::vector<PhaseChange> &changes);
    void add_edges(std::int64_t k, std::int64_t &encoder_state, const TurnSegment *segments, int count,
                   std::vector<PhaseChange> &changes) const;
    // add_edges() for step k made whole, turning from angle_start to
    // angle_end, which the caller knows leaves the Gray state: the one
    // segment's checks and edges without the loop over segments. Out of
    // line, so that the runs of uneventful steps keep their state in
    // registers between edges.
    [[gnu::noinline]] void add_edges_of_whole_step(std::int64_t k, std::int64_t &encoder_state, double angle_start,
                                                   double angle_end, std::vector<PhaseChange> &changes) const
    {
        check_turn(k, angle_start, angle_end, grid_step_s);
        const double t0 = grid_time(k);
        encoder_.add_edges(encoder_state, angle_start, angle_end, t0, grid_step_s, just_after(t0), grid_time(k + 1),
                           changes);
    }
    // Throws RunawayError if the shaft turned further in step k than it may
    // in one step (over `duration` of it): checked before any edge is made,
    // as a shaft that turned without bound would make edges without bound.
    void check_turn(std::int64_t k, double angle_start, double angle_end, double duration) const
    {
        const double turned = std::fabs(angle_end - angle_start);
        if (!(turned <= max_step_angle_rad_)) {
            runaway(k, duration > 0 ? turned / duration : turned / grid_step_s);
        }
    }
    // Throws RunawayError if the shaft turned faster than the runaway bounds
    // over step k; a step's work then stays bounded whatever the parameters.
    void check_speed(std::int64_t k, const PlantState &s) const
    {
        if (!(std::fabs(s.motor.speed_rad_s) <= runaway_speed_rad_s)) {
            runaway(k, s.motor.speed_rad_s);
        }
    }
    [[noreturn]] void runaway(std::int64_t k, double speed_rad_s) const;

    // Hands out the pending step's changes up to t; true if t is past it,
    // which then becomes the current state.
    bool finish_pending(double t, std::vector<PhaseChange> &out);

    PlantConfig config_;
    MotorModel motor_;
    QuadratureEncoder encoder_;
    double max_step_angle_rad_;  // the most the shaft may turn in one step
    double load_nm_;             // at the motor shaft, in the negative direction
    std::int64_t load_from_;     // first grid step with the load on
    StepTrace trace_;

    double time_ = 0.0;
    std::int64_t k_ = 0;  // grid step whose start state is state_
    PlantState state_;
    PhaseLevels levels_;  // as of the last change handed out

    // Step k_ when it has been computed: time_ lies inside it.
    bool has_pending_ = false;
    StepRecord pending_;
    std::size_t next_change_ = 0;

    // The last step a look-ahead computed, with its start state: no change
    // lies between the look-ahead's start and this step. Valid until the
    // next advance_to(): the inputs it sampled may change after that.
    struct Lookahead {
        bool valid = false;
        std::int64_t k = 0;
        PlantState start;
        StepRecord record;
    } ahead_;
};

Plant::Impl::Impl(const PlantConfig &c)
    : config_(checked(c)), motor_(c.motor, c.scenario == Scenario::rotor_locked, grid_step_s),
      encoder_(c.motor.encoder_lines, wiring_for(c.scenario)),
      max_step_angle_rad_(std::min(runaway_speed_rad_s, runaway_edges_per_s / edges_per_rad(c.motor.encoder_lines)) *
                          grid_step_s),
      load_nm_(c.scenario == Scenario::load_step ? c.load_step_torque_nm / c.motor.gear_ratio : 0.0),
      load_from_(c.scenario == Scenario::load_step ? first_step_from(c.load_step_time_s)
                                                   : std::numeric_limits<std::int64_t>::max()),
      levels_(encoder_.levels(0))
{
}

std::int64_t Plant::Impl::skip_rest(PlantState &s, std::int64_t k, double until, std::int64_t limit) const
{
    std::int64_t stop = std::min(limit, last_step_at_or_before(until) + 1);
    if (k <= load_from_) {
        stop = std::min(stop, load_from_);
    }
    if (stop <= k) {
        return k;
    }
    const std::int64_t quiet = std::min<std::int64_t>(quiet_steps_for_rest, s.quiet_steps + (stop - k));
    s.quiet_steps = static_cast<std::int32_t>(quiet);
    return stop;
}

std::int64_t Plant::Impl::next_sampled(const PlantState &s, std::int64_t k) const
{
    if (samples(s, k)) {
        return k;
    }
    const std::int64_t stride_step = (k / rest_stride + 1) * rest_stride;
    return k < load_from_ && load_from_ < stride_step ? load_from_ : stride_step;
}

// The hot path of the plant, inlined into its loops.
[[gnu::always_inline]] inline void Plant::Impl::run_step(std::int64_t k, PlantState &s, BridgeInputs in,
                                                         std::vector<PhaseChange> &changes)
{
    const double load = load_at(k);
    const double angle_start = s.motor.angle_rad;
    if (motor_.uneventful_step(s.motor, motor_.mode_of(in), load)) {
        s.quiet_steps = 0;
        if (encoder_.connected() && encoder_.leaves(s.encoder_state, s.motor.angle_rad)) {
            add_edges_of_whole_step(k, s.encoder_state, angle_start, s.motor.angle_rad, changes);
        }
    } else if (motor_.stays_at_rest(s.motor, in, load)) {
        s.quiet_steps += s.quiet_steps < quiet_steps_for_rest ? 1 : 0;
    } else {
        s.quiet_steps = 0;
        run_eventful_step(k, s, in, changes);
    }
    check_speed(k, s);
}

std::int64_t Plant::Impl::run_held(std::int64_t k, std::int64_t limit, PlantState &s, BridgeInputs in,
                                   std::vector<PhaseChange> &changes)
{
    const BridgeMode mode = motor_.mode_of(in);
    const double load = load_at(k);
    const bool connected = encoder_.connected();
    while (k < limit) {
        // Each step of a run of uneventful steps is finished as run_step()
        // finishes it: its edges, then the speed bound. The run goes on over
        // edges; it ends before a step that needs the full step().
        const std::int64_t first = k;
        std::int64_t &encoder_state = s.encoder_state;
        QuadratureEncoder::StateBounds gray = encoder_.bounds(encoder_state);
        const std::int64_t made = motor_.uneventful_steps(
            s.motor, mode, load, limit - k, [&](std::int64_t n, double angle_start, double angle, double speed) {
                if (connected && gray.left_by(angle)) {
                    add_edges_of_whole_step(first + n, encoder_state, angle_start, angle, changes);
                    gray = encoder_.bounds(encoder_state);
                }
                if (!(std::fabs(speed) <= runaway_speed_rad_s)) {
                    runaway(first + n, speed);
                }
                return false;
            });
        if (made > 0) {
            s.quiet_steps = 0;
            k += made;
            continue;
        }
        run_step(k, s, in, changes);
        ++k;
        if (s.quiet_steps > 0) {
            break;
        }
    }
    return k;
}

void Plant::Impl::runaway(std::int64_t k, double speed_rad_s) const
{
    const double edges_per_s = std::fabs(speed_rad_s) * edges_per_rad(config_.motor.encoder_lines);
    char text[320];
    std::snprintf(text, sizeof text,
                  "the motor ran away: %.6g rad/s at the motor shaft (%.3g encoder edges per microsecond) in the "
                  "step from %.6f s, beyond the %.0f rad/s a small brushed motor survives or the %.0f edges per "
                  "microsecond the QEI counts; check the motor file's values",
                  speed_rad_s, edges_per_s * 1e-6, grid_time(k), runaway_speed_rad_s, runaway_edges_per_s * 1e-6);
    throw RunawayError(text);
}

void Plant::Impl::run_eventful_step(std::int64_t k, PlantState &s, BridgeInputs in, std::vector<PhaseChange> &changes)
{
    motor_.step(s.motor, in, load_at(k), trace_);
    if (encoder_.connected()) {
        add_edges(k, s.encoder_state, trace_.segments.data(), trace_.count, changes);
    }
}

inline void Plant::Impl::add_edges(std::int64_t k, std::int64_t &encoder_state, const TurnSegment *segments, int count,
                                   std::vector<PhaseChange> &changes) const
{
    // Every change of step k lies in (t0, t1], in time order.
    const double t0 = grid_time(k);
    const double t1 = grid_time(k + 1);
    double earliest = just_after(t0);
    for (int i = 0; i < count; ++i) {
        const TurnSegment &seg = segments[i];
        check_turn(k, seg.angle_start_rad, seg.angle_end_rad, seg.duration_s);
        if (encoder_.leaves(encoder_state, seg.angle_end_rad)) {
            earliest = encoder_.add_edges(encoder_state, seg.angle_start_rad, seg.angle_end_rad, t0 + seg.start_s,
                                          seg.duration_s, earliest, t1, changes);
        }
    }
}

bool Plant::Impl::finish_pending(double t, std::vector<PhaseChange> &out)
{
    const std::vector<PhaseChange> &changes = pending_.changes;
    while (next_change_ < changes.size() && changes[next_change_].t <= t) {
        const PhaseChange &c = changes[next_change_++];
        out.push_back(c);
        levels_ = {c.a, c.b};
    }
    if (t < grid_time(k_ + 1)) {
        return false;
    }
    state_ = pending_.end;
    ++k_;
    has_pending_ = false;
    return true;
}

void Plant::Impl::advance_to(double t, HeldSampler &inputs, std::vector<PhaseChange> &out)
{
    if (!(t >= time_) || std::isinf(t)) {
        throw std::invalid_argument("Plant::advance_to(" + std::to_string(t) + "): needs a finite time from " +
                                    std::to_string(time_) + " s, the plant's time, on");
    }
    const bool lookahead_usable = ahead_.valid && grid_time(ahead_.k) <= t;
    ahead_.valid = false;
    time_ = t;
    if (has_pending_ && !finish_pending(t, out)) {
        return;
    }
    if (lookahead_usable && ahead_.k >= k_) {
        // Everything the look-ahead sampled lies before t, so it is final,
        // and no change lies before its last step.
        k_ = ahead_.k;
        state_ = ahead_.start;
        std::swap(pending_, ahead_.record);
        has_pending_ = true;
        next_change_ = 0;
        if (!finish_pending(t, out)) {
            return;
        }
    }

    // Whole steps up to t, their changes straight to out.
    const std::int64_t end = last_step_at_or_before(t);
    const std::size_t first = out.size();
    PlantState s = state_;
    std::int64_t k = k_;
    while (k < end) {
        if (!samples(s, k)) {
            k = std::min(next_sampled(s, k), end);
            continue;
        }
        const BridgeInputs in = inputs.at(grid_time(k));
        // The steps the inputs hold over, in one run; a sampler that knows
        // nothing beyond the instant asked gives the one step, found
        // without a division.
        const double until = inputs.until();
        std::int64_t held_end = until < grid_time(k + 1) ? k + 1 : std::min(end, last_step_at_or_before(until) + 1);
        if (k < load_from_) {
            held_end = std::min(held_end, load_from_);
        }
        k = run_held(k, std::max(held_end, k + 1), s, in, out);
        if (s.quiet_steps > 0) {
            k = skip_rest(s, k, inputs.until(), end);
        }
    }
    state_ = s;
    k_ = k;
    if (out.size() > first) {
        levels_ = {out.back().a, out.back().b};
    }

    // The step that t falls inside, kept for the next call.
    if (grid_time(k_) < t) {
        // From the local copy: state_ was only just stored, and reading it
        // back at once would stall on the store.
        pending_.end = s;
        pending_.changes.clear();
        step_at(k_, pending_.end, inputs, pending_.changes);
        has_pending_ = true;
        next_change_ = 0;
        finish_pending(t, out);
    }
}

double Plant::Impl::next_phase_change(double horizon, HeldSampler &inputs)
{
    if (std::isnan(horizon)) {
        throw std::invalid_argument("Plant::next_phase_change: the horizon is not a number");
    }
    if (has_pending_ && next_change_ < pending_.changes.size()) {
        const double t = pending_.changes[next_change_].t;
        return t <= horizon ? t : never;
    }
    if (!(horizon > time_) || !encoder_.connected() || motor_.rotor_locked()) {
        return never;
    }
    if (std::isinf(horizon)) {
        throw std::invalid_argument(
            "Plant::next_phase_change: the horizon must be finite; the plant has to sample the bridge inputs "
            "up to it to know that the shaft stays still");
    }

    std::int64_t k = has_pending_ ? k_ + 1 : k_;
    PlantState s = has_pending_ ? pending_.end : state_;
    std::vector<PhaseChange> &found = ahead_.record.changes;
    found.clear();
    ahead_.valid = false;
    while (grid_time(k) < horizon) {
        if (!samples(s, k)) {
            k = next_sampled(s, k);
            continue;
        }
        ahead_.k = k;
        ahead_.start = s;
        ahead_.valid = true;
        run_step(k, s, inputs.at(grid_time(k)), found);
        // The end of that one step, whatever is skipped after it.
        ahead_.record.end = s;
        ++k;
        if (!found.empty()) {
            break;
        }
        if (s.quiet_steps > 0) {
            k = skip_rest(s, k, inputs.until(), first_step_from(horizon));
        }
    }
    return !found.empty() && found.front().t <= horizon ? found.front().t : never;
}

Plant::Plant(const PlantConfig &config) : impl_(std::make_unique<Impl>(config)) {}
Plant::~Plant() = default;
Plant::Plant(Plant &&) noexcept = default;
Plant &Plant::operator=(Plant &&) noexcept = default;

double Plant::time() const { return impl_->time_; }

double Plant::quiet_until() const
{
    const Impl &m = *impl_;
    // A look-ahead is given up by the next call: that call must be made.
    if (!m.has_pending_ || m.ahead_.valid) {
        return m.time_;
    }
    const std::vector<PhaseChange> &changes = m.pending_.changes;
    const double end = grid_time(m.k_ + 1);
    return m.next_change_ < changes.size() ? std::min(end, changes[m.next_change_].t) : end;
}

void Plant::advance_to(double t, const InputSampler &inputs, std::vector<PhaseChange> &out)
{
    HeldSampler held(inputs);
    impl_->advance_to(t, held, out);
}

void Plant::advance_to(double t, const HeldInputSampler &inputs, std::vector<PhaseChange> &out)
{
    HeldSampler held(inputs);
    impl_->advance_to(t, held, out);
}

double Plant::next_phase_change(double horizon, const InputSampler &inputs)
{
    HeldSampler held(inputs);
    return impl_->next_phase_change(horizon, held);
}

double Plant::next_phase_change(double horizon, const HeldInputSampler &inputs)
{
    HeldSampler held(inputs);
    return impl_->next_phase_change(horizon, held);
}

bool Plant::phase_a() const { return impl_->levels_.a; }

bool Plant::phase_b() const { return impl_->levels_.b; }

double Plant::output_speed_rad_s() const { return impl_->state_.motor.speed_rad_s / impl_->config_.motor.gear_ratio; }

double Plant::motor_speed_rad_s() const { return impl_->state_.motor.speed_rad_s; }

double Plant::output_angle_rad() const { return impl_->state_.motor.angle_rad / impl_->config_.motor.gear_ratio; }

double Plant::current_a() const { return impl_->state_.motor.current_a; }

const PlantConfig &Plant::config() const { return impl_->config_; }

}  // namespace speedlab::plant

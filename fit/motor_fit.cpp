#include "fit/motor_fit.h"

#include <nlopt.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "batch/batch_runner.h"
#include "host/experiment.h"
#include "host/report.h"
#include "plant/bench.h"
#include "plant/config.h"
#include "plant/encoder.h"
#include "plant/time_grid.h"

namespace speedlab::fit {

namespace {

// The firmware's log, read from its memory once the samples are in.
constexpr const char *speed_log_symbol = "main::buffer";
// PWM1 registers whose writes time the drive, and QEI registers that set
// when an edge counts, as the models name them in the trace.
constexpr const char *pwm1_tcr = "PWM1.TCR";
constexpr const char *pwm1_ler = "PWM1.LER";
constexpr const char *pwm1_mr1 = "PWM1.MR1";
constexpr const char *pwm1_mr2 = "PWM1.MR2";
constexpr const char *qei_load = "QEI.LOAD";
constexpr const char *qei_filterpha = "QEI.FILTERPHA";
constexpr const char *qei_filterphb = "QEI.FILTERPHB";
constexpr uint32_t pwm_on = 9;       // counter and PWM mode on
constexpr uint32_t latch_drive = 6;  // MR1 and MR2 at the next period
constexpr double pwm_period_s = 500e-6;
constexpr double pwm_count_s = 1e-6;
// A sample that did not arrive costs the replay its exact drives from there
// on; too many, and neither estimate nor goodness of fit mean much.
constexpr double least_whole_fraction = 0.9;
// Drive at its limit from this share of the log on: the loop never had
// the motor in hand.
constexpr double saturated_from_fraction = 0.1;
constexpr double bad_cost = 1e12;
// An encoder state spans one edge, centred on its count.
constexpr double cell_half_width = 0.5;
// Steps of the Coulomb friction's logarithm about the one its profile
// search finds, each tried on the board.
constexpr double coulomb_offsets[] = {0.0, -0.02, 0.02};

struct Parameter {
    const char *key;
    double plant::MotorParams::*field;
    double lowest_factor;  // bounds around the starting value
    double highest_factor;
};

const Parameter parameters[] = {
    {"motor.rotor_inertia_kg_m2", &plant::MotorParams::rotor_inertia_kg_m2, 0.05, 20.0},
    {"motor.viscous_friction_nm_s", &plant::MotorParams::viscous_friction_nm_s, 0.01, 30.0},
    {"motor.coulomb_friction_nm", &plant::MotorParams::coulomb_friction_nm, 0.01, 30.0},
};
constexpr std::size_t parameter_count = sizeof parameters / sizeof parameters[0];

// Parameters as the optimiser sees them: logarithms of the factors on the
// starting motor, so that each moves on the scale of its own value.
struct Point {
    std::vector<double> x;
    plant::OffTime off_time = plant::OffTime::coast;
};

plant::PlantConfig motor_at(const plant::PlantConfig &start, const Point &p)
{
    plant::PlantConfig c = start;
    c.scenario = plant::Scenario::normal;
    for (std::size_t i = 0; i < parameter_count; ++i) c.motor.*parameters[i].field *= std::exp(p.x[i]);
    c.motor.off_time = p.off_time;
    return c;
}

bool valid(const plant::PlantConfig &c)
{
    try {
        plant::validate_plant_config(c, "fit");
        return true;
    } catch (const plant::ConfigError &) {
        return false;
    }
}

double sum_of_squares(const std::vector<std::optional<double>> &y, const std::vector<double> &yhat)
{
    double sum = 0.0;
    for (std::size_t k = 0; k < y.size() && k < yhat.size(); ++k) {
        if (y[k]) sum += (*y[k] - yhat[k]) * (*y[k] - yhat[k]);
    }
    return sum;
}

// How the board times its cycles, from one traced run: when the PWM's
// periods start, when each cycle's drive takes effect, and when each
// logged window ends. None of it depends on the motor but the
// drive latency, by a few cycles of data-dependent arithmetic.
struct LoopTiming {
    double pwm_start_s = 0.0;
    std::vector<long> latch_period;    // per cycle: the PWM period from which its drive holds
    std::vector<double> window_end_s;  // per logged sample
    // An edge counts in a window if it comes this long before the window's
    // end; one closer counts in the next (the QEI's input filter).
    double count_delay_s = 0.0;
    double stop_s = 0.0;  // all samples logged by then
    // The run's own log and the drives its cycles wrote, to check that the
    // capture's gains are the image's.
    std::vector<double> log;
    std::vector<Drive> drives;
};

std::vector<double> logged_values(const BatchResult &r, std::size_t samples)
{
    const std::vector<uint8_t> &bytes = r.statics.at(speed_log_symbol);
    std::vector<double> out;
    for (std::size_t k = 0; k < samples && (k + 1) * sizeof(float) <= bytes.size(); ++k) {
        float v = 0.0f;
        std::memcpy(&v, bytes.data() + k * sizeof v, sizeof v);
        out.push_back(logged_value(v));
    }
    if (out.size() < samples) {
        throw FitRefused("the image's speed log holds " + std::to_string(out.size()) + " samples, the capture " +
                         std::to_string(samples) + ": give the image the capture was made with (--image)");
    }
    return out;
}

BatchJob log_job(const plant::PlantConfig &motor, double stop_s)
{
    BatchJob job;
    job.plant = motor;
    job.stop_seconds = stop_s;
    job.statics = {speed_log_symbol};
    return job;
}

void check_image(const ElfImage &image)
{
    if (image.find_symbol(speed_log_symbol) == nullptr) {
        throw FitRefused(image.path() + " has no " + speed_log_symbol +
                         ", the speed log of the board's firmware: give the image the capture was made with (--image)");
    }
}

LoopTiming measure_timing(const ElfImage &image, const plant::PlantConfig &motor, std::size_t samples)
{
    BatchJob job = log_job(motor, 0.02 + static_cast<double>(samples + 40) * pwm_period_s);
    job.trace_mmio = true;
    const BatchResult r = run_job(image, job);
    if (!r.error.empty()) throw FitRefused("the simulated board could not run the image: " + r.error);

    LoopTiming t;
    bool pwm_seen = false;
    std::vector<double> ler_s;
    Drive written;
    uint32_t load = 0, filter[2] = {0, 0};
    for (const MmioAccess &a : r.trace) {
        if (!a.write) continue;
        if (a.name == qei_load) {
            load = a.value;
        } else if (a.name == qei_filterpha) {
            filter[0] = a.value;
        } else if (a.name == qei_filterphb) {
            filter[1] = a.value;
        } else if (a.name == pwm1_tcr && a.value == pwm_on && !pwm_seen) {
            t.pwm_start_s = a.seconds;
            pwm_seen = true;
        } else if (a.name == pwm1_mr1) {
            written.mr1 = a.value;
        } else if (a.name == pwm1_mr2) {
            written.mr2 = a.value;
        } else if (a.name == pwm1_ler && a.value == latch_drive) {
            ler_s.push_back(a.seconds);
            t.drives.push_back(written);
        }
    }
    if (!pwm_seen || ler_s.size() < samples) {
        throw FitRefused("the image did not run " + std::to_string(samples) +
                         " control cycles on the simulated board (" + std::to_string(ler_s.size()) +
                         " drive updates by " + host::format_number(job.stop_seconds) +
                         " s): give the image the capture was made with (--image)");
    }
    for (double s : ler_s)
        t.latch_period.push_back(static_cast<long>(std::floor((s - t.pwm_start_s) / pwm_period_s)) + 1);
    t.stop_s = ler_s[samples - 1] + 1e-3;

    // The log's windows among the QEI's: the first offset at which the
    // counts agree throughout.
    const std::vector<double> log = logged_values(r, samples);
    t.log = log;
    for (std::size_t offset = 0; offset < 8 && offset + samples <= r.windows.size(); ++offset) {
        bool agree = true;
        for (std::size_t k = 0; k < samples && agree; ++k) {
            const auto c = edge_count_of(log[k]);
            agree = c && c->edges == r.windows[offset + k].edges;
        }
        if (!agree) continue;
        for (std::size_t k = 0; k < samples; ++k) t.window_end_s.push_back(r.windows[offset + k].seconds);
        // A phase change is seen at the first CPU cycle at or after it,
        // belongs to the PCLK cycle that holds that one, and is accepted
        // FILTERPHx PCLK cycles later; accepted in the cycle a window ends,
        // it counts in the next. So an edge counts in a window if it comes
        // at least FILTERPHx PCLK cycles and one CPU cycle before its end.
        // Both clocks' periods from the windows themselves: LOAD + 1 PCLK
        // cycles each. The phases take turns, so their filters' mean.
        const WindowRecord &a = r.windows[offset];
        const WindowRecord &b = r.windows[offset + 1];
        const double pclk_s = (b.seconds - a.seconds) / (static_cast<double>(load) + 1.0);
        const double cpu_s = (b.seconds - a.seconds) / static_cast<double>(b.cycle - a.cycle);
        t.count_delay_s = 0.5 * (filter[0] + filter[1]) * pclk_s + cpu_s;
        return t;
    }
    throw FitRefused("the simulated board's speed log does not follow its encoder windows; is this the board's image?");
}

// The plant alone, driven open loop by the capture's drives on the
// board's timing: the edges it has turned by the end of each logged window,
// unrounded. The angle, not the edges per window: the capture knows it to
// within an edge at every window's end, where the counts of single windows
// each carry an edge of rounding.
std::vector<double> open_loop_edges(const plant::PlantConfig &motor, const LoopTiming &t,
                                    const std::vector<ReplayedCycle> &cycles)
{
    plant::Plant plant(motor);
    const std::size_t n = std::min(cycles.size(), t.latch_period.size());
    auto inputs = [&](double time) {
        plant::BridgeInputs in;
        if (time < t.pwm_start_s) return in;
        const long period = static_cast<long>(std::floor((time - t.pwm_start_s) / pwm_period_s));
        // The last drive latched at or before this period.
        const auto it = std::upper_bound(t.latch_period.begin(), t.latch_period.begin() + static_cast<long>(n), period);
        if (it == t.latch_period.begin()) return in;
        const Drive &d = cycles[static_cast<std::size_t>(it - t.latch_period.begin() - 1)].drive;
        const double into = time - t.pwm_start_s - static_cast<double>(period) * pwm_period_s;
        in.in1 = into < d.mr1 * pwm_count_s;
        in.in2 = into < d.mr2 * pwm_count_s;
        return in;
    };
    const double edges_per_output_rad = plant::edges_per_rad(motor.motor.encoder_lines) * motor.motor.gear_ratio;
    std::vector<plant::PhaseChange> ignored;
    std::vector<double> edges;
    edges.reserve(t.window_end_s.size());
    for (const double window_end : t.window_end_s) {
        const double end = window_end - t.count_delay_s;
        // The plant's state is that of its last grid instant; between two,
        // the encoder places its edges by the angle interpolated linearly,
        // and so does this.
        auto k = static_cast<std::int64_t>(std::floor(end / plant::grid_step_s));
        if (plant::grid_time(k) > end) --k;
        plant.advance_to(plant::grid_time(k), inputs, ignored);
        const double before = plant.output_angle_rad();
        plant.advance_to(plant::grid_time(k + 1), inputs, ignored);
        const double after = plant.output_angle_rad();
        ignored.clear();
        const double share = (end - plant::grid_time(k)) / plant::grid_step_s;
        edges.push_back((before + (after - before) * share) * edges_per_output_rad);
    }
    return edges;
}

struct Scored {
    Point point;
    double cost = std::numeric_limits<double>::infinity();
};

// Minimises cost(point) over the first `free` parameters with one NLopt
// local search, the others held at start's values; returns the best point
// it evaluated.
Scored local_search(nlopt::algorithm algorithm, const Point &start, int budget, double initial_step, double x_tolerance,
                    const std::function<double(const Point &)> &cost, int &evaluations,
                    std::size_t free = parameter_count)
{
    Scored best{start, std::numeric_limits<double>::infinity()};
    // NLopt takes a budget of 0 for none at all.
    if (budget <= 0) return best;
    struct Context {
        const std::function<double(const Point &)> *cost;
        Point point;
        Scored *best;
        int *evaluations;
        std::size_t free;
    } context{&cost, start, &best, &evaluations, free};
    nlopt::opt opt(algorithm, static_cast<unsigned>(free));
    std::vector<double> lower, upper;
    for (std::size_t i = 0; i < free; ++i) {
        lower.push_back(std::log(parameters[i].lowest_factor));
        upper.push_back(std::log(parameters[i].highest_factor));
    }
    opt.set_lower_bounds(lower);
    opt.set_upper_bounds(upper);
    opt.set_initial_step(initial_step);
    opt.set_maxeval(budget);
    opt.set_xtol_abs(x_tolerance);
    opt.set_min_objective(
        [](unsigned, const double *x, double *, void *data) {
            auto *c = static_cast<Context *>(data);
            std::copy(x, x + c->free, c->point.x.begin());
            const double value = (*c->cost)(c->point);
            ++*c->evaluations;
            if (value < c->best->cost) *c->best = {c->point, value};
            return value;
        },
        &context);
    std::vector<double> x(start.x.begin(), start.x.begin() + static_cast<long>(free));
    for (std::size_t i = 0; i < free; ++i) x[i] = std::clamp(x[i], lower[i], upper[i]);
    double value = 0.0;
    try {
        opt.optimize(x, value);
    } catch (const std::exception &) {
        // A search that ends on round-off or its budget keeps its best point.
    }
    return best;
}

// Searches the Coulomb friction alone (the last parameter, NLopt's
// subplex), scoring each value by `cost` once the other parameters are
// fitted to it (BOBYQA, from the best point so far). Returns that best
// point.
Scored coulomb_profile_search(const Point &start, int budget, double initial_step, int refit_budget, double refit_step,
                              const std::function<double(const Point &)> &cost, int &evaluations)
{
    constexpr std::size_t last = parameter_count - 1;
    Scored best{start, cost(start)};
    ++evaluations;
    const auto profile = [&](double coulomb) {
        Point p = best.point;
        p.x[last] = coulomb;
        const Scored fitted =
            local_search(nlopt::LN_BOBYQA, p, refit_budget, refit_step, 1e-9, cost, evaluations, last);
        if (fitted.cost < best.cost) best = fitted;
        return fitted.cost;
    };
    struct Context {
        const decltype(profile) *search;
    } context{&profile};
    nlopt::opt opt(nlopt::LN_SBPLX, 1);
    opt.set_lower_bounds(std::log(parameters[last].lowest_factor));
    opt.set_upper_bounds(std::log(parameters[last].highest_factor));
    opt.set_initial_step(initial_step);
    opt.set_maxeval(budget);
    opt.set_xtol_abs(1e-5);
    opt.set_min_objective(
        [](unsigned, const double *x, double *, void *data) { return (*static_cast<Context *>(data)->search)(x[0]); },
        &context);
    std::vector<double> x{start.x[last]};
    double value = 0.0;
    try {
        opt.optimize(x, value);
    } catch (const std::exception &) {
        // As in local_search: the best point found stands.
    }
    return best;
}

// Runs task(0), ..., task(count - 1), at most `width` at a time.
void run_side_by_side(std::size_t count, unsigned width, const std::function<void(std::size_t)> &task)
{
    std::atomic<std::size_t> next{0};
    const auto take_tasks = [&] {
        for (std::size_t i = next++; i < count; i = next++) task(i);
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min<std::size_t>(std::max(width, 1u), count); ++t) {
        try {
            threads.emplace_back(take_tasks);
        } catch (const std::system_error &) {
            break;  // the system gives no more threads: fewer side by side
        }
    }
    if (threads.empty()) take_tasks();
    for (std::thread &t : threads) t.join();
}

Point start_point() { return {std::vector<double>(parameter_count, 0.0), plant::OffTime::coast}; }

// The drives replayed with the header's gains must be those the image
// writes for the same counts: else the replay, and the estimate from it,
// would be of another loop.
void check_gains(const RunLog &log, const LoopTiming &t)
{
    std::vector<EdgeCount> counts;
    for (const double v : t.log) counts.push_back(edge_count_of(v).value_or(EdgeCount{}));
    const std::vector<ReplayedCycle> replayed = replay_cycles(counts, log.gains, log.reference_rad_s);
    for (std::size_t k = 0; k < replayed.size() && k < t.drives.size(); ++k) {
        if (replayed[k].drive == t.drives[k]) continue;
        const LoopGains &g = log.gains;
        throw FitRefused("the gains the capture's header states (Kp " + host::format_number(g.kp) + ", Ki " +
                         host::format_number(g.ki) + ", Kd " + host::format_number(g.kd) + ", filter " +
                         host::format_number(g.derivative_filter_s) + " s, reference " +
                         host::format_number(log.reference_rad_s) + " rad/s) are not those of the image: from cycle " +
                         std::to_string(k) +
                         " on it drives otherwise. Give the image the capture was made with (--image)");
    }
}

}  // namespace

const std::vector<std::string> &fitted_keys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k{"bridge.off_time"};
        for (const Parameter &p : parameters) k.emplace_back(p.key);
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

namespace {

double percent_from_sse(const std::vector<std::optional<double>> &y, double sse)
{
    double mean = 0.0;
    std::size_t n = 0;
    for (const auto &v : y) {
        if (v) {
            mean += *v;
            ++n;
        }
    }
    if (n == 0) return 0.0;
    mean /= static_cast<double>(n);
    double spread = 0.0;
    for (const auto &v : y) {
        if (v) spread += (*v - mean) * (*v - mean);
    }
    if (!(spread > 0.0)) return 0.0;
    return 100.0 * (1.0 - std::sqrt(sse) / std::sqrt(spread));
}

}  // namespace

double fit_percent(const std::vector<std::optional<double>> &y, const std::vector<double> &yhat)
{
    return percent_from_sse(y, sum_of_squares(y, yhat));
}

CaptureCounts analyse_capture(const RunLog &log)
{
    const std::size_t n = log.speed.size();
    const std::size_t whole = log.whole_samples();
    if (whole == 0 && log.speed_lines_received == std::size_t{0}) {
        // Not one line, damaged or whole: no sign of a noisy cable.
        throw FitRefused("no answer: not one line of the speed log arrived, the board never answered the capture. "
                         "Check that the board is powered, that the capture's --port is its device, that it was "
                         "reset and had finished its 3 s run, and that --baud is its 9600; then capture again.");
    }
    if (static_cast<double>(whole) < least_whole_fraction * static_cast<double>(n) || whole < 2) {
        throw FitRefused("too few whole samples: " + std::to_string(whole) + " of " + std::to_string(n) +
                         " arrived intact, and the fit needs at least " +
                         std::to_string(static_cast<int>(std::ceil(least_whole_fraction * 100))) +
                         " %. Check the serial cable and its ground, and capture again.");
    }
    if (log.sample_time_s != host::experiment::sample_time_s) {
        throw FitRefused("the capture's sample time is " + host::format_number(log.sample_time_s) +
                         " s; the board's control law runs every " +
                         host::format_number(host::experiment::sample_time_s) + " s");
    }
    CaptureCounts c;
    for (std::size_t k = 0; k < n; ++k) {
        std::optional<EdgeCount> count;
        if (log.speed[k]) {
            count = edge_count_of(*log.speed[k]);
            if (!count) {
                throw FitRefused("sample " + std::to_string(k) + " (" + host::format_number(*log.speed[k]) +
                                 " rad/s) is no whole number of encoder edges per window: the capture was not made "
                                 "by this board's firmware (512 lines, 112:1, 0.5 ms windows)");
            }
        }
        c.counts.push_back(count);
    }
    const bool moved = std::any_of(c.counts.begin(), c.counts.end(), [](const auto &e) { return e && e->edges > 0; });
    if (!moved) {
        throw FitRefused("no motion: every sample of the speed log is 0, the shaft never turned as far as the "
                         "encoder could tell. Check that the encoder is plugged in (phases A and B on P1.20 and "
                         "P1.23) and that the motor's driver has its supply and the PWM wires, then capture again.");
    }
    std::vector<EdgeCount> filled;
    EdgeCount previous{};
    for (const auto &e : c.counts) {
        if (e) previous = *e;
        filled.push_back(previous);
    }
    c.cycles = replay_cycles(filled, log.gains, log.reference_rad_s);
    const std::size_t from = static_cast<std::size_t>(std::ceil(saturated_from_fraction * static_cast<double>(n)));
    const bool saturated = std::all_of(c.cycles.begin() + static_cast<long>(from), c.cycles.end(),
                                       [](const ReplayedCycle &r) { return std::fabs(r.u) >= drive_limit_v; });
    if (saturated) {
        double final_speed = 0.0;
        for (std::size_t k = n; k-- > 0;) {
            if (log.speed[k]) {
                final_speed = *log.speed[k];
                break;
            }
        }
        const bool away = final_speed * log.reference_rad_s < 0.0;
        throw FitRefused(
            "the drive is saturated throughout: from sample " + std::to_string(from) + " to the end the loop asks " +
            "for the full " + std::to_string(static_cast<int>(drive_limit_v)) +
            " V, so the capture shows no controlled motion to fit. " +
            (away ? "The speed ends at " + host::format_number(final_speed) + " rad/s, on the wrong side of the " +
                        "reference: the encoder's phases are swapped (exchange A and B, or the motor's wires), "
                        "capture again."
                  : std::string("The motor cannot reach the reference at that drive: check its supply and load.")));
    }
    return c;
}

std::vector<double> simulate_log(const ElfImage &image, const plant::PlantConfig &motor, std::size_t samples)
{
    check_image(image);
    const LoopTiming t = measure_timing(image, motor, samples);
    const BatchResult r = run_job(image, log_job(motor, t.stop_s));
    if (!r.error.empty()) throw FitRefused("the simulated board could not run: " + r.error);
    return logged_values(r, samples);
}

std::vector<double> replayed_angle_edges(const RunLog &log, const ElfImage &image, const plant::PlantConfig &motor)
{
    check_image(image);
    const CaptureCounts capture = analyse_capture(log);
    const LoopTiming timing = measure_timing(image, motor, log.speed.size());
    return open_loop_edges(motor, timing, capture.cycles);
}

namespace {

// What the open-loop replay is scored against: the edges turned by the end
// of each window (a window that did not arrive is taken as its predecessor,
// as in the replay), the edges of each window that arrived, and the number
// of windows up to the first that did not: where the capture knows the angle
// to its encoder state.
struct ReplayTargets {
    std::vector<std::optional<double>> turned;
    std::vector<std::optional<double>> per_window;
    std::size_t exact_windows = 0;
};

ReplayTargets replay_targets(const CaptureCounts &capture, std::size_t n)
{
    ReplayTargets t;
    t.turned.resize(n);
    t.per_window.resize(n);
    double total = 0.0, last = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        if (capture.counts[k]) {
            const double e = capture.counts[k]->edges;
            last = capture.counts[k]->reverse ? -e : e;
            t.per_window[k] = last;
        }
        total += last;
        t.turned[k] = total;
    }
    while (t.exact_windows < n && capture.counts[t.exact_windows]) ++t.exact_windows;
    return t;
}

// The open-loop costs of a motor, one per stage of the first estimate: edges
// per window first, well conditioned from afar; then the angle, which pins
// the parameters down far closer; last the encoder states themselves.
class ReplayCosts {
public:
    ReplayCosts(const plant::PlantConfig &base, const LoopTiming &timing, const CaptureCounts &capture,
                ReplayTargets targets)
        : base_(base), timing_(timing), capture_(capture), targets_(std::move(targets))
    {
    }

    double window(const Point &q) const
    {
        const plant::PlantConfig c = motor_at(base_, q);
        if (!valid(c)) return bad_cost;
        const std::vector<double> edges = open_loop_edges(c, timing_, capture_.cycles);
        double sum = 0.0;
        for (std::size_t k = 0; k < targets_.per_window.size(); ++k) {
            if (!targets_.per_window[k]) continue;
            const double e = edges[k] - (k > 0 ? edges[k - 1] : 0.0) - *targets_.per_window[k];
            sum += e * e;
        }
        return sum;
    }

    double angle(const Point &q) const
    {
        const plant::PlantConfig c = motor_at(base_, q);
        if (!valid(c)) return bad_cost;
        return sum_of_squares(targets_.turned, open_loop_edges(c, timing_, capture_.cycles));
    }

    // A motor whose angle stays in every window's state makes the board log
    // what the capture holds.
    double cell(const Point &q) const
    {
        const plant::PlantConfig c = motor_at(base_, q);
        if (!valid(c)) return bad_cost;
        const std::vector<double> edges = open_loop_edges(c, timing_, capture_.cycles);
        double sum = 0.0;
        for (std::size_t k = 0; k < targets_.exact_windows; ++k) {
            const double outside = std::fabs(edges[k] - *targets_.turned[k]) - cell_half_width;
            if (outside > 0.0) sum += outside * outside;
        }
        return sum;
    }

private:
    const plant::PlantConfig &base_;
    const LoopTiming &timing_;
    const CaptureCounts &capture_;
    ReplayTargets targets_;
};

using Cost = std::function<double(const Point &)>;

// First estimate, one search per off-time mode and start side by side:
// the Coulomb friction shows mainly at low speed, in a few samples of
// the rise, and a search that starts far below it may settle for viscous
// friction instead. The best of each mode, coast first.
std::array<Scored, 2> first_estimates(const ReplayCosts &costs, int budget, unsigned threads, int &evaluations)
{
    const Cost window_cost = [&](const Point &q) { return costs.window(q); };
    const Cost angle_cost = [&](const Point &q) { return costs.angle(q); };
    const Cost cell_cost = [&](const Point &q) { return costs.cell(q); };
    const plant::OffTime modes[] = {plant::OffTime::coast, plant::OffTime::brake};
    const double coulomb_starts[] = {0.0, std::log(5.0)};
    constexpr std::size_t native_searches = 4;
    Scored native_found[native_searches];
    int native_counts[native_searches] = {};
    // The plant runs on these threads themselves: no more of them than
    // the runner has.
    run_side_by_side(native_searches, threads, [&](std::size_t m) {
        Point p = start_point();
        p.off_time = modes[m % 2];
        p.x[parameter_count - 1] = coulomb_starts[m / 2];
        const Scored near = local_search(nlopt::LN_BOBYQA, p, budget / 2, 0.3, 1e-4, window_cost, native_counts[m]);
        const Scored close =
            local_search(nlopt::LN_BOBYQA, near.point, budget / 2, 0.02, 1e-8, angle_cost, native_counts[m]);
        native_found[m] =
            local_search(nlopt::LN_BOBYQA, close.point, budget / 2, 1e-3, 1e-9, cell_cost, native_counts[m]);
        native_found[m].cost = angle_cost(native_found[m].point);
        ++native_counts[m];
    });
    std::array<Scored, 2> native;
    for (std::size_t m = 0; m < native_searches; ++m) {
        if (native_found[m].cost < native[m % 2].cost) native[m % 2] = native_found[m];
        evaluations += native_counts[m];
    }
    return native;
}

// The Coulomb friction is what the capture tells apart worst: it shows
// in a few samples of the rise only, and in the angle a little more
// viscous friction nearly makes up for a little less of it, a long
// narrow valley in which the search above may stop far from the
// bottom. Along the valley, then: a search over the Coulomb friction
// alone, each value scored by the angle with the inertia and the
// viscous friction fitted to it anew. Then a few values about that one,
// each the start of the encoder-state stage run anew (all three free
// again: the states pin the motor down far closer than the angle), and
// the board's log tells them apart. Returns the valley's point first,
// then those.
std::vector<Point> coulomb_candidates(const ReplayCosts &costs, const Point &estimate, int budget, unsigned threads,
                                      int &evaluations)
{
    const Cost angle_cost = [&](const Point &q) { return costs.angle(q); };
    const Cost cell_cost = [&](const Point &q) { return costs.cell(q); };
    // Its steps run one after another: a budget beyond about a dozen
    // values, each refitted in two dozen steps, only costs time.
    const Scored profiled = coulomb_profile_search(estimate, std::min(budget / 8, 12), 0.3, std::min(budget / 4, 24),
                                                   0.02, angle_cost, evaluations);
    std::vector<Point> points(1 + std::size(coulomb_offsets));
    points[0] = profiled.point;
    std::vector<int> counts(std::size(coulomb_offsets), 0);
    run_side_by_side(std::size(coulomb_offsets), threads, [&](std::size_t i) {
        Point p = profiled.point;
        p.x[parameter_count - 1] += coulomb_offsets[i];
        points[1 + i] = local_search(nlopt::LN_BOBYQA, p, budget, 1e-3, 1e-9, cell_cost, counts[i]).point;
    });
    for (int c : counts) evaluations += c;
    return points;
}

// Each point scored on the simulated board, all at once; in the points' order.
std::vector<Scored> score_at_once(const std::vector<Point> &points, const Cost &run_cost)
{
    std::vector<std::future<double>> pending;
    pending.reserve(points.size());
    for (const Point &p : points) {
        const auto score = [&run_cost, p] { return run_cost(p); };
        try {
            pending.push_back(std::async(std::launch::async, score));
        } catch (const std::system_error &) {
            // No thread to be had: scored on this one when its turn comes.
            pending.push_back(std::async(std::launch::deferred, score));
        }
    }
    std::vector<Scored> scored;
    scored.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) scored.push_back({points[i], pending[i].get()});
    return scored;
}

// Local searches on the simulated board from the best of `scored` (sorted,
// best first), side by side, `runs` evaluations among them; the best point
// any of them found.
Scored refine_on_board(const std::vector<Scored> &scored, int local_searches, int runs, const Cost &run_cost)
{
    const std::size_t searches = std::min({static_cast<std::size_t>(std::max(local_searches, 0)), scored.size(),
                                           static_cast<std::size_t>(std::max(runs, 0))});
    std::vector<Scored> found(searches);
    std::vector<int> search_evaluations(searches, 0);
    run_side_by_side(searches, static_cast<unsigned>(searches), [&](std::size_t s) {
        // The runs shared out, the first searches taking what is left over.
        const int budget =
            runs / static_cast<int>(searches) + (static_cast<int>(s) < runs % static_cast<int>(searches));
        found[s] =
            local_search(nlopt::LN_NELDERMEAD, scored[s].point, budget, 0.003, 1e-6, run_cost, search_evaluations[s]);
        if (scored[s].cost < found[s].cost) found[s] = scored[s];
    });
    Scored best = scored.front();
    for (const Scored &f : found) {
        if (f.cost < best.cost) best = f;
    }
    return best;
}

// The simulated board's log at the lowest cost seen so far, for every point
// that reached it: the fitted motor's log needs no run of its own.
class BestLogs {
public:
    void offer(const Point &p, double cost, const std::vector<double> &log)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (cost > cost_) return;
        if (cost < cost_) entries_.clear();
        cost_ = cost;
        entries_.emplace_back(p, log);
    }
    const std::vector<double> *find(const Point &p) const
    {
        for (const auto &[point, log] : entries_) {
            if (point.x == p.x) return &log;
        }
        return nullptr;
    }

private:
    std::mutex mutex_;
    double cost_ = std::numeric_limits<double>::infinity();
    std::vector<std::pair<Point, std::vector<double>>> entries_;
};

}  // namespace

FitResult fit_motor(const RunLog &log, const ElfImage &image, const FitSettings &settings,
                    const plant::PlantConfig &start)
{
    const auto began = std::chrono::steady_clock::now();
    check_image(image);
    const CaptureCounts capture = analyse_capture(log);
    const std::size_t n = log.speed.size();
    plant::PlantConfig base = start;
    base.scenario = plant::Scenario::normal;
    const LoopTiming timing = measure_timing(image, base, n);
    check_gains(log, timing);
    const ReplayCosts costs(base, timing, capture, replay_targets(capture, n));

    FitResult result;
    BatchRunner runner(image, settings.jobs);
    result.threads = runner.threads();
    // Every run of the simulated board counts against settings.board_runs,
    // the one that timed the loop included.
    std::atomic<int> runs{1};
    std::mutex progress_mutex;
    double best_percent = -std::numeric_limits<double>::infinity();
    auto report = [&](int done, double percent) {
        std::lock_guard<std::mutex> lock(progress_mutex);
        best_percent = std::max(best_percent, percent);
        if (settings.progress) settings.progress(done, settings.board_runs, best_percent);
    };
    BestLogs best_logs;

    const std::array<Scored, 2> native =
        first_estimates(costs, settings.native_evaluations, runner.threads(), result.native_evaluations);

    // The simulated board from here on.
    auto run_cost = [&](const Point &p) {
        const plant::PlantConfig c = motor_at(base, p);
        if (!valid(c)) return bad_cost;
        const BatchResult r = runner.submit(log_job(c, timing.stop_s)).get();
        const int done = ++runs;
        if (!r.error.empty()) return bad_cost;
        const std::vector<double> simulated = logged_values(r, n);
        const double sse = sum_of_squares(log.speed, simulated);
        best_logs.offer(p, sse, simulated);
        report(done, fit_percent(log.speed, simulated));
        return sse;
    };
    const Cost board_cost = run_cost;

    // The off-time mode is the one the angle tells: far sharper than the
    // closed-loop log, whose dither hides differences of a few per cent.
    const std::size_t estimate = native[0].cost <= native[1].cost ? 0 : 1;
    std::vector<Point> candidates = coulomb_candidates(costs, native[estimate].point, settings.native_evaluations,
                                                       runner.threads(), result.native_evaluations);

    // Those and the estimate's neighbourhood on the board, at once, as many
    // as the runs allow beside the default motor's: the estimate's own log
    // first (the first estimate's fit), the other candidates next.
    const Point profiled = candidates.front();
    for (std::size_t i = 0; i < parameter_count; ++i) {
        for (const double step : {-0.003, 0.003}) {
            Point p = profiled;
            p.x[i] += step;
            candidates.push_back(p);
        }
    }
    const int default_runs = 1;
    const int room = std::max(1, settings.board_runs - runs.load() - default_runs);
    if (static_cast<int>(candidates.size()) > room) candidates.resize(static_cast<std::size_t>(room));
    std::vector<Scored> scored = score_at_once(candidates, board_cost);
    result.first_estimate_fit_percent = percent_from_sse(log.speed, scored[0].cost);
    std::stable_sort(scored.begin(), scored.end(), [](const Scored &a, const Scored &b) { return a.cost < b.cost; });
    const Scored best =
        refine_on_board(scored, settings.local_searches, settings.board_runs - runs.load() - default_runs, board_cost);

    result.motor = motor_at(base, best.point);
    // The best point's run gave the lowest cost of all, so its log is there,
    // unless no run with any motor worked.
    const std::vector<double> *fitted = best_logs.find(best.point);
    if (fitted == nullptr) throw FitRefused("the simulated board ran none of the motors the fit tried");
    result.fitted_log = *fitted;
    plant::PlantConfig default_motor = plant::default_plant_config();
    const BatchResult d = runner.submit(log_job(default_motor, timing.stop_s)).get();
    ++runs;
    if (!d.error.empty()) throw FitRefused("the simulated board could not run the default motor: " + d.error);
    result.default_log = logged_values(d, n);
    result.evaluations = runs.load();
    result.fit_percent = fit_percent(log.speed, result.fitted_log);
    result.default_fit_percent = fit_percent(log.speed, result.default_log);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return result;
}

}  // namespace speedlab::fit

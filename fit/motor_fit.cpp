#include "fit/motor_fit.h"

#include <nlopt.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "batch/batch_runner.h"
#include "fit/board_log.h"
#include "fit/capture_analysis.h"
#include "fit/fit_score.h"
#include "fit/local_search.h"
#include "fit/open_loop_replay.h"
#include "fit/search_space.h"
#include "fit/side_by_side.h"
#include "fit/trace_timing.h"

namespace speedlab::fit {

namespace {

// Steps of the Coulomb friction's logarithm about the one its profile
// search finds, each tried on the board.
constexpr double coulomb_offsets[] = {0.0, -0.02, 0.02};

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
        if (!valid_motor(c)) return bad_cost;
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

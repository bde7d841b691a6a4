// Batch and fit figures: runs of the simulated board per second, one after
// another on one thread and on every core, and the time to fit one capture.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "batch/batch_runner.h"
#include "common/elf_image.h"
#include "fit/motor_fit.h"
#include "host/experiment.h"
#include "host/line_format.h"
#include "link/scripted_host.h"

namespace {

using namespace speedlab;
using WallClock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so an interval cannot come out
// negative.
double seconds_since(WallClock::time_point t) { return std::chrono::duration<double>(WallClock::now() - t).count(); }

// The run a fit evaluates: the first 600 samples of the log, then stop.
BatchJob fit_run()
{
    BatchJob job;
    // With a sample every 0.5 ms, 600 of them take about 0.3 s; the other 5 ms are margin.
    job.stop_seconds = 0.305;
    job.statics = {"main::buffer"};
    return job;
}

// A whole run with its upload, as the capture tool would receive it.
fit::RunLog capture(const ElfImage &image, const plant::PlantConfig &motor)
{
    BoardOptions options;
    options.plant = motor;
    Board board(image, options);
    auto host = std::make_unique<ScriptedHost>(capture_script());
    // set_host takes over the unique_ptr, so this plain pointer is kept for reading the logs
    // afterwards. It is used only while the board is still alive.
    ScriptedHost *scripted = host.get();
    board.set_host(std::move(host));
    board.run();
    board.drain();
    namespace e = host::experiment;
    fit::RunLog log;
    log.path = "bench capture";
    log.sample_time_s = e::sample_time_s;
    log.capture_length = e::capture_length;
    log.reference_rad_s = e::reference_rad_s;
    log.gains = {e::kp, e::ki, e::kd, e::derivative_filter_s};
    // The logs are read after both run and drain, when the upload is over. Log 0 is taken as the
    // speed and log 1 as the reference.
    const std::string speed = scripted->log(0), reference = scripted->log(1);
    // Each line is five characters and a line feed, hence the steps of six; an incomplete last
    // line is left out.
    for (std::size_t i = 0; i + 6 <= speed.size(); i += 6)
        log.speed.push_back(host::check_line(speed.substr(i, 6)).value);
    for (std::size_t i = 0; i + 6 <= reference.size(); i += 6) {
        log.reference.push_back(host::check_line(reference.substr(i, 6)).value);
    }
    return log;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: speedlab-fit-bench IMAGE\n");
        return 2;
    }
    try {
        const ElfImage image = ElfImage::load(argv[1]);
        const unsigned cores = BatchRunner::cores();

        const int single_runs = 20;
        auto t0 = WallClock::now();
        // The results are thrown away, since only the time matters here.
        for (int i = 0; i < single_runs; ++i) run_job(image, fit_run());
        const double single = single_runs / seconds_since(t0);

        // The batch grows with the cores, 160 runs on 8 of them, so that each thread has about as
        // much work as the single-thread loop had.
        const int batch_runs = 20 * static_cast<int>(cores);
        // The runner is built before the clock is restarted, so its set-up is not counted in the
        // batch time.
        BatchRunner runner(image);
        t0 = WallClock::now();
        runner.run_all(std::vector<BatchJob>(static_cast<std::size_t>(batch_runs), fit_run()));
        const double batch = batch_runs / seconds_since(t0);
        std::printf("batch runs (0.305 s of board time each, the first 600 samples): %.1f per second one after "
                    "another on one thread, %.1f per second on %u threads: %.1fx\n",
                    single, batch, runner.threads(), batch / single);

        plant::PlantConfig motor = plant::default_plant_config();
        // The capture comes from a motor whose true parameters are known and differ from the
        // default, so the fit has something to find and its error can be computed.
        motor.motor.rotor_inertia_kg_m2 *= 2.0;
        const fit::RunLog log = capture(image, motor);
        const fit::FitResult r = fit::fit_motor(log, image, fit::FitSettings{});
        // Truth and fit are compared by the gain and time constant of their first-order models. A
        // ratio of 1.02 prints as +2.00 %.
        const plant::FirstOrderModel want = plant::first_order_approximation(motor.motor);
        const plant::FirstOrderModel got = plant::first_order_approximation(r.motor.motor);
        std::printf("fit of one capture (a motor of twice the inertia): %.2f s on %u threads, %d runs of the simulated "
                    "board and %d of the plant alone; fit %.1f %% (default motor %.1f %%), gain %+.2f %%, time "
                    "constant %+.2f %%\n",
                    r.seconds, r.threads, r.evaluations, r.native_evaluations, r.fit_percent, r.default_fit_percent,
                    100.0 * (got.gain_rad_s_per_v / want.gain_rad_s_per_v - 1.0),
                    100.0 * (got.time_constant_s / want.time_constant_s - 1.0));
    } catch (const std::exception &e) {
        // A failure during the benchmark exits with 1, a wrong command line with 2.
        std::fprintf(stderr, "speedlab-fit-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

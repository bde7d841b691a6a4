/*
 * Runs the image on a simulated board against a scripted host and turns the bytes that host
 * received into a RunLog. The log's settings come from the experiment's constants, not from a
 * file. The image is loaded once and shared, while each capture builds its own board.
 */
#include "fit_support.h"

#include <stdexcept>

#include "board/board.h"
#include "host/experiment.h"
#include "host/line_format.h"
#include "link/scripted_host.h"

namespace speedlab::fit::testing {

const ElfImage &image()
{
    // Loaded on the first call; the reference stays good for later ones.
    static const ElfImage loaded = ElfImage::load(SPEEDLAB_IMAGE);
    return loaded;
}

namespace {

std::vector<std::optional<double>> values_of(const std::string &bytes)
{
    std::vector<std::optional<double>> out;
    const std::size_t n = host::experiment::line_length;
    // A line that yields no value keeps its place as an empty entry; a tail shorter than a line is
    // dropped.
    for (std::size_t i = 0; i + n <= bytes.size(); i += n) out.push_back(host::check_line(bytes.substr(i, n)).value);
    return out;
}

}  // namespace

RunLog capture_on_board(const plant::PlantConfig &motor, const plant::BenchMaker &make_bench)
{
    BoardOptions options;
    options.plant = motor;
    options.make_bench = make_bench;
    Board board(image(), options);
    auto host = std::make_unique<ScriptedHost>(capture_script());
    // Taken before the move, because the board then owns the host and the logs are read through
    // this pointer.
    ScriptedHost *scripted = host.get();
    board.set_host(std::move(host));
    const RunResult r = board.run();
    if (r.reason != StopReason::idle) throw std::runtime_error("the capture run ended: " + r.message);
    board.drain();

    namespace e = host::experiment;
    RunLog log;
    log.path = "capture_on_board";
    log.source = "simulator, image " + image().path() + " (build id " + image().build_id() + ")";
    log.sample_time_s = e::sample_time_s;
    log.capture_length = e::capture_length;
    log.reference_rad_s = e::reference_rad_s;
    log.gains = {e::kp, e::ki, e::kd, e::derivative_filter_s};
    log.speed = values_of(scripted->log(0));
    log.reference = values_of(scripted->log(1));
    if (log.speed.size() != e::capture_length) throw std::runtime_error("the speed log came short");
    return log;
}

}  // namespace speedlab::fit::testing

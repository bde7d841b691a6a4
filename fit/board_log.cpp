/*
 * Ties the fit to one static array of the firmware image, found by symbol name. check_image
 * refuses an image without it, log_job asks a run to keep its bytes, and logged_values decodes
 * them from that run's result.
 */
#include "fit/board_log.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "fit/firmware_loop.h"
#include "fit/fit_refused.h"

namespace speedlab::fit {

namespace {

// The firmware's log, read from its memory once the samples are in.
constexpr const char *speed_log_symbol = "main::buffer";

}  // namespace

std::vector<double> logged_values(const BatchResult &r, std::size_t samples)
{
    // The lookup throws if the run did not keep the symbol, so r must come from a job that lists
    // it, as log_job's does.
    const std::vector<uint8_t> &bytes = r.statics.at(speed_log_symbol);
    std::vector<double> out;
    // Takes whole floats only: 10 bytes would yield two values and leave the last two bytes
    // unread.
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

}  // namespace speedlab::fit
